// What no command may read by itself: this program's secret files and folders, the user's
// stored credentials, the memory and open files of running processes, and the places where
// programs keep what is private to them.
#pragma once

#include <string_view>

namespace kv {

// True when a (lower-cased, unquoted) word can name one of those: the program's device,
// protection and API keys or its folders; private SSH keys, GnuPG, .netrc, .pgpass,
// .git-credentials, cloud and container credentials, keyrings, browser profiles, stored network
// connections and password hashes, and their Windows counterparts (credential, vault and
// protection folders, the registry hives); a process's "mem", "environ", "fd", "map_files",
// "root" and "cwd" under /proc (and /dev/fd). Each piece between path separators or option marks
// is read as a wildcard of sh and PowerShell alike (a bracket class stands for any one
// character), letters without case, and a glued option may come before a name ("-f.netrc").
bool names_secret(std::string_view palabra);

// True when `ruta` (lower-cased, as the program receives it) is a folder whose contents may be
// read whole without reaching anything `names_secret` guards: an absolute path, without ".."
// or wildcards, that neither holds nor lies inside a home, the program's temporary folders,
// /etc's password, key and network stores, /proc, /dev, mounted disks or service data.
bool folder_without_secrets(std::string_view ruta);

// True when a file that `ruta` names (lower-cased, as the program receives it) may lie in a
// private place, judged as the kernel follows the path from the folder the console runs
// commands in, the home folder (so a relative path, or one after "~", lies in the home): any
// ".." step (the kernel follows the links before it: "/proc/1/cwd/.." is the folder above
// another process's working folder); a hidden file or folder, a piece that begins with "."
// (programs keep credentials, histories and session cookies there); the scratch and runtime
// folders of other programs (/tmp, /var/tmp, /dev/shm, /run but the resolver's settings, and
// their macOS counterparts) and core dumps; every device but /dev/null; under /proc/<pid> (and self)
// anything but a few status files, and the kernel's memory and log under /proc.
bool private_place(std::string_view ruta);

// True when `ruta` holds a ".." step.
bool has_parent_step(std::string_view ruta);

}  // namespace kv
