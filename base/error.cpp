/*
 * Creates the shared nodes behind Error values and walks their cause chains.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrap(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(n));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares node pointers, not text: copies of a sentinel match, a separate error with equal
    // text does not.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace base
