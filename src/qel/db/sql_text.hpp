#pragma once

// Text helpers for the few statements that cannot take parameters
// (CREATE ROLE / CREATE DATABASE, anonymous DO blocks).

#include <string>
#include <string_view>

namespace qel::db {

// True when the text is non-empty and only ASCII letters, digits and "_":
// safe to write unquoted as an SQL identifier.
bool IsSafeIdentifier(std::string_view text);

// The text as an SQL string literal: quotes around it, every single quote
// doubled (standard_conforming_strings semantics).
std::string QuoteLiteral(std::string_view text);

}  // namespace qel::db
