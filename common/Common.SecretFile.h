#pragma once
// Secrets kept in files: the password a client logs in with, the password a monitoring system
// presents to the core's metrics endpoint.
//
// A secret file is a regular file owned by the user who reads it (or by root) that nobody else
// can read or change: mode 0600, or 0640 for a file a service group shares. Anything else is
// refused, because a secret that others can read is no longer one.

#include <stdexcept>
#include <string>

namespace qs {

class ESecretFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first line of the file, without its line end. Raises ESecretFileError with the path and
// the reason when the file cannot be opened, is not a regular file, is owned by another user,
// can be read or written by others, or can be written by its group.
std::string ReadSecretFile(const std::string& Path);

}  // namespace qs
