/*
 * Checks the password masking and the byte limit of DeadLetterErrorText, including texts with
 * nothing to mask.
 */
#include "delivery/dead_letter_text.h"

#include <gtest/gtest.h>

#include <string>

namespace whk {
namespace {

TEST(DeadLetterTextTest, HidesPasswordsAndIsCut) {
  EXPECT_EQ(DeadLetterErrorText("Failed to do request: Post \"https://u:pw@h/x\": refused"),
            "Failed to do request: Post \"https://u:***@h/x\": refused");
  EXPECT_EQ(DeadLetterErrorText("a http://u:p@h b ftp://v:q@i/ c"),
            "a http://u:***@h b ftp://v:***@i/ c");
  EXPECT_EQ(DeadLetterErrorText("no url: here"), "no url: here");
  EXPECT_EQ(DeadLetterErrorText("http://user@h/ ://"), "http://user@h/ ://");
  // The two-byte character sits at indexes 1023 and 1024, so a cut at 1024 meets its second byte
  // and steps back to 1023.
  const std::string long_text = std::string(kDeadLastErrorLimit - 1, 'a') + "\xC3\xA9tail";
  const std::string cut = DeadLetterErrorText(long_text);
  EXPECT_EQ(cut, std::string(kDeadLastErrorLimit - 1, 'a'));  // "é" is not split
}

}  // namespace
}  // namespace whk
