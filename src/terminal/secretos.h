// What no command may read by itself: this program's secret files and folders, the user's
// stored credentials, the memory and open files of running processes, and the places where
// programs keep what is private to them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// read whole: a `readable_place` that neither holds nor lies inside a home, the program's
// temporary folders, /etc's password, key and network stores, /proc or /dev.
bool folder_without_secrets(std::string_view ruta);

// True when a file that `ruta` names (lower-cased, as the program receives it) lies in one of
// the system's own places, the only ones whose files may be read by themselves: settings
// (/etc), logs (/var/log), installed programs (/usr, /bin, /sbin, /lib*, /boot), kernel facts
// (/sys, and under /proc all but a process's private files and the kernel's memory and log),
// the package database, the runtime folder's plain facts (the resolver's settings, the note
// that a restart is needed) and /dev/null. False for everything else: a relative path or "~"
// (the home folder, where the console runs every command), any other folder, a wildcard, a
// ".." step (the kernel follows the links before it) and a hidden piece.
bool readable_place(std::string_view ruta);

// Wildcards for names that a read of a whole folder skips, letters in either case: every hidden
// entry, and the names `names_secret` guards (files with a key's or a store's name in theirs,
// their copies with them; the stores' folders).
struct NombresPrivados {
  std::vector<std::string> archivos;
  std::vector<std::string> carpetas;
};
const NombresPrivados& private_name_globs();

// True when `ruta` holds a ".." step.
bool has_parent_step(std::string_view ruta);

}  // namespace kv
