#pragma once

// Preventive settings for developer tools: the editors' workspace-trust and autorun
// settings (edited in place, comments kept, with backups), npm's ignore-scripts, and a
// git pre-commit hook that runs check-staged before every commit.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::harden {

// The editor settings in the order they are applied.
const std::vector<std::pair<std::string, Json>>& EditorSettings();

struct EditorResult {
  bool changed = false;
  std::vector<std::string> lines;  // "key: old -> new"
};

// Sets the editor settings in the settings file at path. Comments, blank lines and the
// order of members are kept; the file before the change is kept as a dated backup (the
// two newest remain). A file that cannot be parsed is never written.
Result<EditorResult> Editor(const std::string& path, bool dryRun);
// The value of task.allowAutomaticTasks, "<unset>", "<parse error>" or "<no settings.json>".
std::string EditorStatus(const std::string& path);

struct Outcome {
  bool done = false;
  std::string message;
};

// Sets ignore-scripts=true in home's ".npmrc"; UndoNPM takes it out again (true when it
// did). A file that cannot be read whole is left as it is and its error reported.
Outcome NPM(const std::string& home, bool dryRun);
Result<bool> UndoNPM(const std::string& home);

// Installs the pre-commit hook in the repository's ".git/hooks"; a hook that is there
// already is moved aside and run after the check. With core.hooksPath set, or a hook there
// that cannot be read, nothing is written and the message says why.
Outcome PreCommit(const std::string& repo, bool dryRun);

// The hook texts and the line that marks a hook as this program's.
extern const std::string_view kHookMarker;
std::string hookText();
std::string chainHookText();

// Pure steps, open to the tests.
std::string jsonPointer(std::string_view key);
int64_t bakTime(std::string_view name);
std::string plainText(const Json& v);

// A settings text with its edits: members to replace in place (key, new value) and to add
// at the end of the top-level object. Fails when the text is not JSON with comments or its
// top value is not an object, and when the edited text would not pass checkEdit.
Result<std::string> editJSONC(std::string_view text,
                              const std::vector<std::pair<std::string, Json>>& set);
// Whether after reads as the settings of before with set applied and nothing else changed.
Status checkEdit(std::string_view before, std::string_view after,
                 const std::vector<std::pair<std::string, Json>>& set);
// The text as standard JSON: comments and trailing commas become blanks, so every byte
// keeps its offset.
Result<std::string> standardJSON(std::string_view text);
// core.hooksPath of a git configuration text, when set.
std::optional<std::string> hooksPathOf(std::string_view config);

// The clock of backup names (Unix seconds); replaceable for tests.
extern std::function<int64_t()> nowUnix;

}  // namespace qv::harden
