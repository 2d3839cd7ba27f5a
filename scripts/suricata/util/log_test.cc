#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace quorvane {
namespace {

TEST(LogForms, BlankRulesOfEachForm) {
  Status err = Status::Error("boom");
  // Print-line: one blank between every two operands, so a text ending in a
  // blank followed by an error gives two blanks.
  EXPECT_EQ(JoinPrintLine({"failed to update scanning flag:", err}),
            "failed to update scanning flag: boom");
  EXPECT_EQ(JoinPrintLine({"Error: ", err}), "Error:  boom");
  // Fatal: a blank only between two neighbouring non-text operands.
  EXPECT_EQ(JoinFatal({"DB ping failed:", err}), "DB ping failed:boom");
  EXPECT_EQ(JoinFatal({err}), "boom");
  EXPECT_EQ(JoinFatal({1, 2, "x", 3}), "1 2x3");
  // Formatted: %d %s %v in order; an unknown verb stays as written.
  EXPECT_EQ(FormatLine("retry failed, %d entries lost: %v", {500, err}),
            "retry failed, 500 entries lost: boom");
  EXPECT_EQ(FormatLine("Waiting for %s to appear...", {"/x"}), "Waiting for /x to appear...");
  EXPECT_EQ(FormatLine("100%% %q", {}), "100% %q");
}

TEST(LogForms, PrefixIsLocalDateAndTime) {
  std::string p = LogPrefixNow();
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
}

}  // namespace
}  // namespace quorvane
