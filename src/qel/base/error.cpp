/*
 * Builds errors as shared nodes and searches them. A node is filled first and then published as
 * const through node_, so copies of an Error share it and wrapping leaves the cause untouched. Is
 * and FindDetail walk depth first: own node, cause, then joined errors.
 */
#include "qel/base/error.hpp"

namespace qel::base {

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error::Error(const ErrorCode& code) {
  auto n = std::make_shared<Node>();
  n->text = std::string(code.text);
  // Keeps the address, not a copy, so the ErrorCode must outlive the errors made from it.
  n->code = &code;
  node_ = std::move(n);
}

Error Error::Coded(const ErrorCode& code, std::string text) {
  Error e;
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->code = &code;
  e.node_ = std::move(n);
  return e;
}

Error Error::Coded(const ErrorCode& code, std::string text, const Error& cause) {
  Error e;
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->code = &code;
  n->cause = std::make_shared<Error>(cause);
  e.node_ = std::move(n);
  return e;
}

Error Error::Wrap(std::string_view step) const {
  std::string text;
  text.reserve(step.size() + 2 + Text().size());
  text.append(step).append(": ").append(Text());
  return Wrapped(std::move(text), *this);
}

Error Error::Wrapped(std::string text, const Error& cause) {
  Error e;
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::make_shared<Error>(cause);
  e.node_ = std::move(n);
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  // A lone error comes back unchanged, without a joining node; an empty list yields an error with
  // empty text.
  if (errors.size() == 1) return errors.front();
  Error e;
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) n->text.push_back('\n');
    n->text += errors[i].Text();
  }
  // Moved only after the loop has read the texts.
  n->joined = std::move(errors);
  e.node_ = std::move(n);
  return e;
}

bool Error::Is(const ErrorCode& code) const {
  if (node_->code == &code) return true;
  if (node_->cause && node_->cause->Is(code)) return true;
  for (const auto& j : node_->joined) {
    if (j.Is(code)) return true;
  }
  return false;
}

const void* Error::FindDetail(std::type_index type) const {
  // Within a node the first detail added of a type wins; one attached after wrapping hides the
  // cause's.
  for (const auto& d : node_->details) {
    if (d.type == type) return d.value.get();
  }
  if (node_->cause) {
    if (const void* p = node_->cause->FindDetail(type)) return p;
  }
  for (const auto& j : node_->joined) {
    if (const void* p = j.FindDetail(type)) return p;
  }
  return nullptr;
}

}  // namespace qel::base
