#pragma once

// Model file format versions: which versions this runtime loads fully, partially (with a
// warning on stderr) or not at all. Embedding code may widen the range by registering
// further checkers; the most favourable verdict of all checkers wins.

#include <memory>
#include <string>

namespace nam
{

inline constexpr char EARLIEST_SUPPORTED_NAM_FILE_VERSION[] = "0.5.0";
inline constexpr char LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION[] = "0.7.0";

struct Version
{
  int major;
  int minor;
  int patch;
};

/// Ordered: a higher value is more support.
enum class VersionSupportLevel : int
{
  Unsupported = 0,
  Partial = 1,
  Full = 2
};

class IVersionSupportChecker
{
public:
  virtual ~IVersionSupportChecker() = default;
  /// Called with the checker list's mutex held: must not call back into this module.
  virtual VersionSupportLevel support(const std::string& version) const = 0;
};

/// "major.minor.patch", each read with std::stoi (leading blanks, a sign and trailing
/// non-digits of the patch are tolerated). Throws std::invalid_argument for a missing or
/// negative component, std::out_of_range for one that does not fit an int.
Version ParseVersion(const std::string& versionStr);

/// The built-in rule for one range of versions: from earliest up to latestFull (ordered by
/// major, then minor, then patch) full support; later patches of latestFull's major.minor
/// partial support; everything else none.
VersionSupportLevel support_in_range(const Version& version, const Version& earliest, const Version& latestFull);

/// Appends a checker; throws std::invalid_argument for an empty pointer. Thread-safe.
void register_version_support_checker(std::shared_ptr<const IVersionSupportChecker> checker);

/// The best verdict of every registered checker (the built-in one first). Thread-safe.
VersionSupportLevel is_version_supported(std::string version);

/// Returns for full support, warns on stderr for partial support, throws
/// std::runtime_error otherwise.
void verify_config_version(std::string version);

} // namespace nam
