// ScriptedDatabase: a Database for unit tests of statement building and of
// the retry rules. It records every Write (text and values, with texts
// copied) and answers with the statuses of its script, then OK; queries
// are recorded too and answered by a callback. The database tests and the
// end-to-end tests use the real server instead.
#ifndef TESTS_SUPPORT_SCRIPTED_DATABASE_H_
#define TESTS_SUPPORT_SCRIPTED_DATABASE_H_

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "store/database.h"

namespace quorvane {

class ScriptedDatabase : public Database {
 public:
  struct Call {
    std::string sql;
    std::vector<DbValue> args;
    std::vector<std::string> texts;  // copies of the text values, in order
  };

  // Answers each Write with the front of `script` (then OK); `refuse`, if
  // set, decides per call instead (e.g. refuse statements holding a value).
  std::deque<WriteOutcome> script;
  std::function<WriteOutcome(const Call&)> refuse;
  std::vector<Call> calls;
  size_t max_packet = 64 << 20;

  Status Ping() override { return Status::OK(); }
  WriteOutcome Write(std::string_view sql, std::span<const DbValue> args) override {
    Call c{std::string(sql), {args.begin(), args.end()}, {}};
    for (const DbValue& v : args) {
      if (v.kind == DbValue::Kind::kText) c.texts.emplace_back(v.text);
    }
    calls.push_back(c);
    if (refuse) return refuse(calls.back());
    if (script.empty()) return {};
    WriteOutcome s = script.front();
    script.pop_front();
    return s;
  }
  // Queries are recorded in `queries` and answered by `answer` (no row
  // when it is unset).
  std::function<Status(const Call&, std::vector<DbCell>*)> answer;
  std::vector<Call> queries;
  Status QueryRow(std::string_view sql, std::span<const DbValue> args,
                  std::vector<DbCell>* row) override {
    queries.push_back(Call{std::string(sql), {args.begin(), args.end()}, {}});
    return answer ? answer(queries.back(), row) : NoRow();
  }
  size_t MaxPacketBytes() const override { return max_packet; }
  void Close() override {}
};

}  // namespace quorvane

#endif  // TESTS_SUPPORT_SCRIPTED_DATABASE_H_
