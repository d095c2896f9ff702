// The read-only allow-list: whether a command that the assistant proposes may run on the
// assisted computer without asking the technician. A pure function of the command text and
// the kind of shell on the other side; it only ever answers "ask first" when unsure. Only the
// sh kind runs anything by itself: no console of this program runs PowerShell, so rules for it
// could never be tried against the shell they would guard.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The segments of a command line: split at line feeds, ";", "|" and "&&" outside quotes,
// each trimmed, empty ones dropped. A quote left open runs to the end of the text. An unquoted
// comment ("#" at the start of a word, to the line feed; "<#" to "#>") ends its segment and is
// dropped, so that a quote inside it opens nothing.
std::vector<std::string> split_segments(std::string_view texto);

// The words of one segment: split at Unicode white space, quotation marks stripped from both
// ends of each piece, lower-cased (ASCII letters only, so no other letter can turn into an
// allowed name).
std::vector<std::string> split_words(std::string_view segmento);

// True when every segment only reads the computer's state by the sh table (over the words as sh
// hands them over, quotes removed) and reads nothing private; false for the Windows kind. A
// segment that can name one of this program's secret files (device, protection and API keys),
// the user's stored credentials or a private place is refused, whatever the path or quoting.
bool is_read_only_command(const std::vector<std::string>& segmentos, bool unix);

// The text to send when an assistant's command runs by itself, none when it must wait for the
// technician (always, for the Windows kind): the character and phrase screens over the whole
// text, then the allow-list of every segment. Refused as well: control characters other than
// the line feed, non-ASCII quotes, comments and unquoted wildcards.
// The text is not the command as proposed but the words the checker read, each one bare where
// it holds only characters that mean nothing to sh and single-quoted otherwise, so no
// expansion, splitting, globbing or quote removal on the other side can make of it a command
// that was not checked. A program that reads what files hold reads by itself only in the
// system's own places (see `readable_place`): every file it is given, as an operand or as the
// value of an option that takes one, lies there, and a folder it reads whole (grep -r) holds no
// secret store; such a grep is sent with its own words that skip hidden entries and private
// names below its folders. Programs that only list names, sizes and dates may name any place.
std::optional<std::string> auto_run_text(std::string_view command, bool unix);

// The words checked for an auto-run, one list per program run (its name first), as that
// program receives them from `auto_run_text`'s text; none where that gives none.
std::optional<std::vector<std::vector<std::string>>> auto_run_words(std::string_view command, bool unix);

// Whether `auto_run_text` gives a text.
bool passes_auto_run_test(std::string_view comando, bool unix);

// Whether the arguments of ip (the words after its name) hold a word that changes something.
bool ip_has_forbidden_arg(std::span<const std::string> args);

}  // namespace kv
