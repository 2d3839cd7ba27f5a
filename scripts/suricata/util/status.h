// Status and Result<T>: the error values that every operation of the loader
// returns beside its result. No exception crosses a module boundary; the
// caller decides what a failure means (fatal at start-up, logged while
// running). A Status is a plain value, safe to copy between threads.
#ifndef SURICATA_UTIL_STATUS_H_
#define SURICATA_UTIL_STATUS_H_

#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

class Status {
 public:
  // Kinds of failure that callers branch on. Which failures of a library
  // are of which kind is decided beside that library (for the database:
  // store/db_error.h).
  enum class Code {
    kOk,
    kNotFound,     // what was asked for is not there
    kUnavailable,  // the service could not be reached, the link to it
                   // broke, or it takes no requests now
    kTransient,    // refused for now: the same request may pass when
                   // tried again
    kInvalidData,  // the values of the request were refused; other values
                   // may pass
    kError,        // anything else
  };

  Status() = default;  // OK
  static Status OK() { return Status(); }
  static Status Error(std::string msg) { return Status(Code::kError, std::move(msg)); }
  static Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
  static Status Unavailable(std::string msg) { return Status(Code::kUnavailable, std::move(msg)); }
  static Status InvalidData(std::string msg) { return Status(Code::kInvalidData, std::move(msg)); }
  static Status Transient(std::string msg) { return Status(Code::kTransient, std::move(msg)); }

  Status(Code code, std::string msg, unsigned error_number = 0)
      : code_(code), message_(std::move(msg)), errno_(error_number) {}

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }
  bool IsInvalidData() const { return code_ == Code::kInvalidData; }
  bool IsTransient() const { return code_ == Code::kTransient; }
  // The number the failing library gave the error, 0 when there is none.
  unsigned error_number() const { return errno_; }
  // The error's text as the library gave it; empty for OK.
  const std::string& message() const { return message_; }

 private:
  Code code_ = Code::kOk;
  std::string message_;
  unsigned errno_ = 0;
};

// A value or the Status that explains its absence.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  Status status_;
  T value_{};
};

}  // namespace quorvane

#endif  // SURICATA_UTIL_STATUS_H_
