#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "findings/findings.h"

namespace qv::findings {

// The text the finding matched (Meta.Matched, else the quoted part of a known evidence
// line, else the first evidence line), or empty.
std::string Because(const Finding& f);

// Why this is a threat: the category's sentence with the severity's meaning and what
// was found.
std::string Why(const Finding& f);

// What the response did or would do, and why. Callers ask only for findings with an
// action (Explain asks for every finding).
std::string WhyAction(const Finding& f);

// "Why: ..." and, when it applies, "Response: ...".
std::vector<std::string> Explain(const Finding& f);

// The meaning of a severity level; empty outside 0..3.
std::string SeverityMeaning(Severity s);

namespace internal {

// Line feeds become blanks, carriage returns go; longer than n bytes is cut to n bytes
// (possibly inside a character) plus "...".
std::string shortText(std::string_view s, size_t n);
// shortText, wrapped in double quotes unless it already holds one.
std::string showText(std::string_view s, size_t n);
// Undoes backslash escapes: \n and \t, any other escaped character stands for itself,
// and a trailing lone backslash is dropped.
std::string unquote(std::string_view s);

}  // namespace internal

}  // namespace qv::findings
