#include "store/row_writer.h"

#include "util/log.h"

namespace quorvane {

const std::string& RowWriter::Text(size_t rows) {
  if (text_rows_ == rows && !text_.empty()) return text_;
  text_.clear();
  text_.append(shape_.head);
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) text_.push_back(',');
    text_.append(shape_.group);
  }
  text_.append(shape_.tail);
  text_rows_ = rows;
  return text_;
}

Status RowWriter::ExecuteRows(Database* db, size_t lo, size_t hi,
                              std::span<const DbValue> trailing) {
  const size_t k = shape_.values_per_row;
  if (lo == 0 && hi == rows_) {
    // The common case: every row, with the trailing values already behind.
    return db->Execute(Text(hi - lo), args_);
  }
  scratch_.clear();
  scratch_.insert(scratch_.end(), args_.begin() + static_cast<ptrdiff_t>(lo * k),
                  args_.begin() + static_cast<ptrdiff_t>(hi * k));
  scratch_.insert(scratch_.end(), trailing.begin(), trailing.end());
  return db->Execute(Text(hi - lo), scratch_);
}

bool RowWriter::Landed(Database* db, size_t lo, size_t hi, const Status& failed,
                       Status* unanswered) {
  if (!failed.MayHaveRun() || shape_.count_stored == nullptr) return false;
  const size_t k = shape_.values_per_row;
  uint64_t count = 0;
  Status s = shape_.count_stored(db, std::span<const DbValue>(args_).subspan(lo * k, k), rows_,
                                 &count);
  if (!s.ok()) {
    *unanswered = s;
    return false;
  }
  // A statement is stored whole or not at all; rows of this Write stored
  // before share the key.
  return count >= stored_ + (hi - lo);
}

size_t RowWriter::WritePiece(Database* db, size_t lo, size_t hi,
                             std::span<const DbValue> trailing, bool first) {
  const size_t rows = hi - lo;
  Status s = ExecuteRows(db, lo, hi, trailing);
  // A piece as first cut gets the retry and its line; the halves of a
  // refused piece are tried again only when the failure was not theirs.
  if (!s.ok() && (first || !s.IsData())) {
    if (first) Println(shape_.retrying);
    Status unanswered;
    if (Landed(db, lo, hi, s, &unanswered)) {
      s = Status::OK();
    } else if (unanswered.IsConnection()) {
      // The server cannot be reached even for the question; sending the
      // piece blind could store it twice once it is back.
      s = unanswered;
    } else {
      // Not stored, or the question was refused (no SELECT right): the
      // plain retry.
      s = ExecuteRows(db, lo, hi, trailing);
      if (Landed(db, lo, hi, s, &unanswered)) s = Status::OK();
    }
  }
  if (s.ok()) {
    stored_ += rows;
    return 0;
  }
  if (s.IsData() && rows > 1) {
    size_t mid = lo + rows / 2;
    return WritePiece(db, lo, mid, trailing, false) + WritePiece(db, mid, hi, trailing, false);
  }
  Logf(shape_.lost, rows, s);
  return rows;
}

size_t RowWriter::Write(Database* db, size_t n, const AppendRow& append_row,
                        std::span<const DbValue> trailing) {
  if (n == 0) return 0;
  args_.clear();
  for (size_t i = 0; i < n; ++i) append_row(i, &args_);
  rows_ = n;
  stored_ = 0;

  // Cut the rows into pieces whose execute packet fits the server's limit;
  // a batch that fits as a whole, the usual case, is sized once.
  const size_t k = shape_.values_per_row;
  const size_t limit = db->MaxPacketBytes();
  const size_t fixed = ExecutePacketBytes(trailing);
  size_t lost = 0;
  size_t lo = 0;
  size_t bytes = fixed;
  const bool fits = ExecutePacketBytes(args_) + fixed <= limit;
  for (size_t i = 0; i < n && !fits; ++i) {
    size_t row = ExecutePacketBytes(std::span<const DbValue>(args_).subspan(i * k, k));
    if (i > lo && bytes + row > limit) {
      lost += WritePiece(db, lo, i, trailing, true);
      lo = i;
      bytes = fixed;
    }
    bytes += row;
  }
  args_.insert(args_.end(), trailing.begin(), trailing.end());
  lost += WritePiece(db, lo, n, trailing, true);
  return lost;
}

}  // namespace quorvane
