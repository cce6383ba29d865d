#pragma once

// What the process entry does with database addresses it was given.

#include <span>
#include <string>

namespace qel::app {

// The text with every occurrence of the given database addresses (as given
// and trimmed) replaced by their redacted form, so that no password reaches
// a log line.
std::string RedactDatabaseAddresses(std::string text, std::span<const std::string> dsns);

}  // namespace qel::app
