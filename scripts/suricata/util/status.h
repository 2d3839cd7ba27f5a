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
  enum class Code {
    kOk,
    kNoRow,         // a single-row query found no row
    kConnection,    // the server could not be reached, the link broke, or
                    // the server takes no statements now
    kTransient,     // refused for now (deadlock, lock wait): the same
                    // statement may pass when tried again
    kData,          // the server (or the client's own value check) refused
                    // the values of the statement; other rows may be fine
    kError,         // anything else: syntax, missing table, missing right...
  };

  Status() = default;  // OK
  static Status OK() { return Status(); }
  static Status Error(std::string msg) { return Status(Code::kError, std::move(msg)); }
  static Status NoRow(std::string msg = "no rows in result set") {
    return Status(Code::kNoRow, std::move(msg));
  }
  static Status Connection(std::string msg) { return Status(Code::kConnection, std::move(msg)); }
  static Status Data(std::string msg) { return Status(Code::kData, std::move(msg)); }
  static Status Transient(std::string msg) { return Status(Code::kTransient, std::move(msg)); }

  Status(Code code, std::string msg, unsigned server_errno = 0)
      : code_(code), message_(std::move(msg)), errno_(server_errno) {}

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNoRow() const { return code_ == Code::kNoRow; }
  bool IsConnection() const { return code_ == Code::kConnection; }
  bool IsData() const { return code_ == Code::kData; }
  bool IsTransient() const { return code_ == Code::kTransient; }
  // The client's or server's error number, 0 when there is none.
  unsigned server_errno() const { return errno_; }
  // The error's text as the client gave it; empty for OK.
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
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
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
