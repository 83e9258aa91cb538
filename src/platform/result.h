// Failures as values: a Status is ok or carries a message written "context: cause", and the kind
// of failure for callers that decide on it (send again or give up) rather than show it; a
// Result<T> carries a T or such a Status. Nothing is thrown across our functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quillon {

enum class ErrorKind : uint8_t {
  kOther,      // a local failure: a file, bad input, a refused request
  kTransport,  // the peer was not reached or did not answer in time
  kHttp,       // the peer answered with a failing HTTP status (Status::httpStatus)
  kReply,      // the peer answered, but its reply could not be read
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status error(std::string message, ErrorKind kind = ErrorKind::kOther) {
    Status s;
    s.failed_ = true;
    s.kind_ = kind;
    s.message_ = std::move(message);
    return s;
  }
  static Status httpError(int status, std::string message) {
    Status s = error(std::move(message), ErrorKind::kHttp);
    s.httpStatus_ = status;
    return s;
  }

  bool ok() const { return !failed_; }
  // Empty when ok.
  const std::string& message() const { return message_; }
  // kOther when ok.
  ErrorKind kind() const { return kind_; }
  // The status of a kHttp failure; 0 otherwise.
  int httpStatus() const { return httpStatus_; }

 private:
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
  int httpStatus_ = 0;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // `status` must be an error.
  Result(Status status) : status_(std::move(status)) {}

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message(); }

  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace quillon
