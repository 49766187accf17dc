/*
 * Tests the model-version rules: the built-in range check on strings, support_in_range's ordered
 * (major, minor, patch) comparison, verify_config_version's stderr warning and exceptions,
 * ParseVersion's accepted forms and messages, and the process-wide checker list. In the cases,
 * versions inside the range are Full. A patch above the latest with equal major and minor is
 * Partial. Everything else is Unsupported, including any string that is not exactly three
 * dot-separated numbers.
 */
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "nam/version.h"

namespace nam
{
// Lets gtest print a level by name in failure messages. The array is indexed by the enum's integer
// value, so its order must follow the enum's.
void PrintTo(VersionSupportLevel level, std::ostream* out)
{
  const char* names[] = {"Unsupported", "Partial", "Full"};
  *out << names[static_cast<int>(level)];
}
} // namespace nam

namespace
{
using nam::VersionSupportLevel;

TEST(VersionTest, BuiltInRangeJudgesVersions)
{
  struct Case
  {
    const char* version;
    VersionSupportLevel expected;
  };
  // Among these cases only 0.7.x with a patch above 0 comes out Partial. An extra character or a
  // missing component makes a string Unsupported rather than an error.
  const Case cases[] = {
    {"0.5.0", VersionSupportLevel::Full},
    {"0.6.3", VersionSupportLevel::Full},
    {"0.7.0", VersionSupportLevel::Full},
    {"0.7.1", VersionSupportLevel::Partial},
    {"0.7.12", VersionSupportLevel::Partial},
    {"0.4.9", VersionSupportLevel::Unsupported},
    {"0.8.0", VersionSupportLevel::Unsupported},
    {"1.0.0", VersionSupportLevel::Unsupported},
    {"0.7", VersionSupportLevel::Unsupported},        // no patch
    {"v0.7.0", VersionSupportLevel::Unsupported},     // leading letter
    {" 0.7.0", VersionSupportLevel::Unsupported},     // leading space
    {"0.7.0-beta", VersionSupportLevel::Unsupported}, // suffix
    {"0.7.0\n", VersionSupportLevel::Unsupported},
    {"", VersionSupportLevel::Unsupported},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nam::is_version_supported(c.version), c.expected) << '"' << c.version << '"';
}

// The rule compares (major, minor, patch) in order. With the shipped range (0.5.0 .. 0.7.0,
// major 0 on both ends) only the minor and patch numbers ever differ, so a range that spans
// a major version is needed to see that the minor number is not compared on its own.
TEST(VersionTest, RangeRuleOrdersMajorBeforeMinorBeforePatch)
{
  const nam::Version earliest{0, 5, 0};
  const nam::Version latest{1, 2, 0};
  struct Case
  {
    nam::Version version;
    VersionSupportLevel expected;
  };
  // Against latest 1.2.0, 1.0.9 is Full because minor 0 < 2 settles it before patch 9 is compared.
  // 1.2.1 ties on major and minor and so becomes Partial.
  const Case cases[] = {
    {{0, 4, 9}, VersionSupportLevel::Unsupported},
    {{0, 5, 0}, VersionSupportLevel::Full},
    {{0, 9, 0}, VersionSupportLevel::Full}, // minor above the latest's, major below it
    {{0, 12, 7}, VersionSupportLevel::Full},
    {{1, 0, 9}, VersionSupportLevel::Full}, // patch above the latest's, minor below it
    {{1, 2, 0}, VersionSupportLevel::Full},
    {{1, 2, 1}, VersionSupportLevel::Partial},
    {{1, 3, 0}, VersionSupportLevel::Unsupported},
    {{2, 0, 0}, VersionSupportLevel::Unsupported},
    {{2, 1, 0}, VersionSupportLevel::Unsupported},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nam::support_in_range(c.version, earliest, latest), c.expected)
      << c.version.major << '.' << c.version.minor << '.' << c.version.patch;
}

TEST(VersionTest, VerifyWarnsForPartialAndRefusesUnsupported)
{
  testing::internal::CaptureStderr();
  // Full support passes silently, while Partial writes one warning line and returns normally.
  nam::verify_config_version("0.6.0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  nam::verify_config_version("0.7.1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Model config is a partially-supported version 0.7.1. Continuing with partial support.\n");

  // Each unsupported string, malformed ones included, throws runtime_error naming the version.
  for (const std::string version : {"0.8.0", "0.4.9", "v0.7.0", ""})
  {
    try
    {
      nam::verify_config_version(version);
      ADD_FAILURE() << version << " accepted";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_EQ(std::string(e.what()), "Model config is an unsupported version " + version + ".");
    }
  }
}

TEST(VersionTest, ComponentTooLargeForIntIsOutOfRangeNotUnsupported)
{
  // The minor component is too large for int, so parsing throws out_of_range instead of the check
  // reporting Unsupported.
  const std::string version = "0.99999999999.0";
  try
  {
    nam::verify_config_version(version);
    ADD_FAILURE() << "accepted";
  }
  catch (const std::out_of_range& e)
  {
    EXPECT_EQ(std::string(e.what()), "Version string out of range: " + version);
  }
  // The mutex was released on the way out: the list is still usable.
  EXPECT_EQ(nam::is_version_supported("0.7.0"), VersionSupportLevel::Full);
}

TEST(VersionTest, ParseVersionReadsThreeComponents)
{
  struct Good
  {
    const char* text;
    int major, minor, patch;
  };
  // ParseVersion is looser than the support check: text after the patch is ignored, and spaces or
  // a plus sign before a component are accepted.
  for (const Good g : {Good{"0.7.0", 0, 7, 0}, Good{"12.3.45", 12, 3, 45}, Good{"1.2.3abc", 1, 2, 3},
                       Good{" 1. 2.+3", 1, 2, 3}})
  {
    const nam::Version v = nam::ParseVersion(g.text);
    EXPECT_EQ(v.major, g.major) << g.text;
    EXPECT_EQ(v.minor, g.minor) << g.text;
    EXPECT_EQ(v.patch, g.patch) << g.text;
  }

  struct Bad
  {
    const char* text;
    const char* prefix;
  };
  // Fewer than three numeric components give "Invalid version string: " and a minus sign gives
  // "Negative version component: ", each followed by the whole input.
  for (const Bad b : {Bad{"1.2", "Invalid version string: "}, Bad{"a.b.c", "Invalid version string: "},
                      Bad{"", "Invalid version string: "}, Bad{"1.-2.3", "Negative version component: "},
                      Bad{"-1.2.3", "Negative version component: "}})
  {
    try
    {
      nam::ParseVersion(b.text);
      ADD_FAILURE() << b.text << " parsed";
    }
    catch (const std::invalid_argument& e)
    {
      EXPECT_EQ(std::string(e.what()), std::string(b.prefix) + b.text);
    }
  }
  // Overflow raises a different exception type from the malformed cases above.
  EXPECT_THROW(nam::ParseVersion("1.2.99999999999"), std::out_of_range);
}

class FixedAnswerChecker : public nam::IVersionSupportChecker
{
public:
  // Answers mLevel for exactly one version string and Unsupported for every other.
  FixedAnswerChecker(std::string version, VersionSupportLevel level)
  : mVersion(std::move(version))
  , mLevel(level)
  {
  }
  VersionSupportLevel support(const std::string& version) const override
  {
    return version == mVersion ? mLevel : VersionSupportLevel::Unsupported;
  }

private:
  std::string mVersion;
  VersionSupportLevel mLevel;
};

// The checker list only grows, so these versions are reserved for this test.
TEST(VersionTest, AddedCheckersCanWidenButNotNarrowSupport)
{
  // Checks the starting state, since the checker list is shared across the whole test process.
  EXPECT_EQ(nam::is_version_supported("0.9.1"), VersionSupportLevel::Unsupported);
  nam::register_version_support_checker(
    std::make_shared<const FixedAnswerChecker>("0.9.1", VersionSupportLevel::Full));
  // A checker answering Unsupported for 0.6.0 does not override the built-in Full, as asserted
  // below.
  nam::register_version_support_checker(
    std::make_shared<const FixedAnswerChecker>("0.6.0", VersionSupportLevel::Unsupported));
  // Raises 0.7.5 from the built-in Partial to Full, so a higher answer from any checker wins.
  nam::register_version_support_checker(
    std::make_shared<const FixedAnswerChecker>("0.7.5", VersionSupportLevel::Full));

  EXPECT_EQ(nam::is_version_supported("0.9.1"), VersionSupportLevel::Full);
  EXPECT_NO_THROW(nam::verify_config_version("0.9.1"));
  EXPECT_EQ(nam::is_version_supported("0.6.0"), VersionSupportLevel::Full);
  EXPECT_EQ(nam::is_version_supported("0.7.5"), VersionSupportLevel::Full);

  try
  {
    // A null checker is refused with invalid_argument.
    nam::register_version_support_checker(nullptr);
    ADD_FAILURE() << "null checker accepted";
  }
  catch (const std::invalid_argument& e)
  {
    EXPECT_STREQ(e.what(), "version support checker cannot be null");
  }
}

} // namespace
