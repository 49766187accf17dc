/*
 * Decides whether a model file's version string can be loaded. The built-in checker accepts only
 * strict major.minor.patch strings and rates them with support_in_range against the header's two
 * constants. Further checkers are appended to a mutex-guarded list. is_version_supported asks
 * every checker and keeps the highest level; verify_config_version turns that level into a return,
 * a warning or an exception.
 */
#include "nam/version.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace nam
{
namespace
{
// Compares lexicographically: 0.6.9 is older than 0.7.0, and 1.0.0 is newer than 0.9.9.
bool isOlder(const Version& a, const Version& b)
{
  return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
}

// The range this runtime was written for: EARLIEST .. LATEST fully, later patches of the
// latest minor version partially, anything else not at all.
class CoreVersionSupportChecker : public IVersionSupportChecker
{
public:
  VersionSupportLevel support(const std::string& version) const override
  {
    // The regex rejects strings before ParseVersion's lenient parsing sees them. For example,
    // "0.7" and "v0.7.0" report Unsupported instead of throwing.
    static const std::regex semver_regex(R"(^\d+\.\d+\.\d+$)", std::regex::ECMAScript);
    if (!std::regex_match(version, semver_regex))
      return VersionSupportLevel::Unsupported;

    return support_in_range(ParseVersion(version), ParseVersion(EARLIEST_SUPPORTED_NAM_FILE_VERSION),
                            ParseVersion(LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION));
  }
};

// Function-local statics are built on first use, so a registration during another static
// initializer finds them ready.
std::mutex& registry_mutex()
{
  static std::mutex mutex;
  return mutex;
}

// Only ever appended to; guarded by registry_mutex().
std::vector<std::shared_ptr<const IVersionSupportChecker>>& registry()
{
  static std::vector<std::shared_ptr<const IVersionSupportChecker>> checkers{
    std::make_shared<const CoreVersionSupportChecker>()};
  return checkers;
}

int parseComponent(const std::string& part, const std::string& versionStr)
{
  try
  {
    // stoi skips leading blanks, accepts a sign and stops at the first non-digit, so "7x" reads as
    // 7.
    return std::stoi(part, nullptr, 10);
  }
  catch (const std::invalid_argument&)
  {
    throw std::invalid_argument("Invalid version string: " + versionStr);
  }
  catch (const std::out_of_range&)
  {
    throw std::out_of_range("Version string out of range: " + versionStr);
  }
}
} // namespace

VersionSupportLevel support_in_range(const Version& v, const Version& earliest, const Version& latest)
{
  // With 0.5.0 and 0.7.0 as bounds: 0.4.9 is unsupported, 0.6.3 full, 0.7.2 partial and 0.8.0
  // unsupported.
  if (isOlder(v, earliest))
    return VersionSupportLevel::Unsupported;
  // A later minor (or major) line than the latest is a format this runtime does not know; a
  // later patch of the latest line only adds what older readers may ignore.
  const auto line = [](const Version& x) { return std::tie(x.major, x.minor); };
  if (line(v) > line(latest))
    return VersionSupportLevel::Unsupported;
  if (line(v) == line(latest) && v.patch > latest.patch)
    return VersionSupportLevel::Partial;
  return VersionSupportLevel::Full;
}

Version ParseVersion(const std::string& versionStr)
{
  std::istringstream stream(versionStr);
  std::string majorText, minorText, patchText;
  std::getline(stream, majorText, '.');
  std::getline(stream, minorText, '.');
  std::getline(stream, patchText);

  Version version{parseComponent(majorText, versionStr), parseComponent(minorText, versionStr),
                  parseComponent(patchText, versionStr)};
  // stoi accepts "-1", so negative components are rejected here.
  if (version.major < 0 || version.minor < 0 || version.patch < 0)
    throw std::invalid_argument("Negative version component: " + versionStr);
  return version;
}

void register_version_support_checker(std::shared_ptr<const IVersionSupportChecker> checker)
{
  if (!checker)
    throw std::invalid_argument("version support checker cannot be null");
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().push_back(std::move(checker));
}

VersionSupportLevel is_version_supported(std::string version)
{
  // Held while the checkers run, hence the rule stated in the interface.
  std::lock_guard<std::mutex> lock(registry_mutex());
  // Taking the max relies on the enum's order, from Unsupported up to Full.
  VersionSupportLevel best = VersionSupportLevel::Unsupported;
  for (const auto& checker : registry())
    best = std::max(best, checker->support(version));
  return best;
}

void verify_config_version(std::string version)
{
  switch (is_version_supported(version))
  {
    case VersionSupportLevel::Full:
      return;
    case VersionSupportLevel::Partial:
      std::cerr << "Model config is a partially-supported version " << version
                << ". Continuing with partial support." << std::endl;
      return;
    case VersionSupportLevel::Unsupported:
      break;
  }
  // Reached for Unsupported, or for any value outside the three cases.
  throw std::runtime_error("Model config is an unsupported version " + version + ".");
}

} // namespace nam
