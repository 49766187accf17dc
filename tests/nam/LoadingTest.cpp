/*
 * Tests nam::get_dsp, which builds a model from a JSON document, a file path or a dspData record.
 * A table of broken documents goes through both the in-memory and the on-disk entry points. Each
 * one is checked against the exception class and, for runtime and out-of-range errors, the exact
 * message. The other tests cover unreadable files, the fields the record keeps, optional metadata,
 * when weights are moved, version warnings, and how the prewarm-on-reset option reaches submodels,
 * survives failed loads and stays apart across threads. Every case starts from the valid TestGain
 * document from gainDocument and edits it with with() and without().
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "TestModels.h"
#include "nam/get_dsp.h"

namespace
{
using halvorn_test::gainDocument;
using halvorn_test::TestGainModel;
using nlohmann::json;

// Fixture directory from the HALVORN_NAM_FIXTURES_DIR macro. test_gain.nam is read from here, and
// the directory itself serves as a path that cannot be parsed.
const std::filesystem::path kFixtures = HALVORN_NAM_FIXTURES_DIR;

// Downcasts a loaded model so tests can read its gain and submodel. A load that built some other
// type is reported as a logic_error instead of a null dereference.
const TestGainModel& asGain(const std::unique_ptr<nam::DSP>& model)
{
  const auto* gain = dynamic_cast<const TestGainModel*>(model.get());
  if (gain == nullptr)
    throw std::logic_error("not a TestGain model");
  return *gain;
}

class TempFile
{
public:
  // The name comes from the object's own address, so two TempFiles alive at once get different
  // names. The stream is a temporary, so the contents are written and the file closed before the
  // constructor returns.
  explicit TempFile(const std::string& contents)
  : mPath(std::filesystem::temp_directory_path()
          / ("halvorn_nam_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".nam"))
  {
    std::ofstream(mPath) << contents;
  }
  // Removing the file on destruction matters because a later loop iteration can reuse the same
  // stack address and so the same name.
  ~TempFile() { std::filesystem::remove(mPath); }
  const std::filesystem::path& path() const { return mPath; }

private:
  std::filesystem::path mPath;
};

// Names the exception a broken document must raise. Only the RuntimeError and OutOfRange cases
// carry a message to compare; the JSON library's errors are checked by class alone.
enum class Failure
{
  RuntimeError, // exact message
  OutOfRange,   // std::out_of_range, exact message
  JsonType,     // the JSON library's type error
  JsonMissing,  // the JSON library's out_of_range (missing key)
};

struct BrokenDocument
{
  const char* description;
  json document;
  Failure failure;
  std::string message;
};

// Takes the document by value and returns the edited copy, so cases can nest with() and without()
// on the shared good document without changing it.
json with(json document, const std::string& key, json value)
{
  document[key] = std::move(value);
  return document;
}

// Works on a copy like with(). It is only called on objects here.
json without(json document, const std::string& key)
{
  document.erase(key);
  return document;
}

// Passes only if load throws and the handler that catches it matches c.failure. A document that
// loads adds a failure, and an exception of an unlisted class propagates out of the test. Messages
// are compared only for the std exceptions, since the library's texts are not part of the
// expectation.
void expectFailure(const BrokenDocument& c, const std::function<void()>& load)
{
  // One test runs every case, so each failure is tagged with its case description.
  SCOPED_TRACE(c.description);
  try
  {
    load();
    ADD_FAILURE() << "loaded";
  }
  catch (const json::type_error&)
  {
    EXPECT_EQ(c.failure, Failure::JsonType);
  }
  catch (const json::out_of_range&)
  {
    EXPECT_EQ(c.failure, Failure::JsonMissing);
  }
  catch (const std::out_of_range& e)
  {
    EXPECT_EQ(c.failure, Failure::OutOfRange);
    EXPECT_EQ(e.what(), c.message);
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_EQ(c.failure, Failure::RuntimeError);
    EXPECT_EQ(e.what(), c.message);
  }
}

TEST(LoadingTest, BrokenDocumentsFailWithTheirDocumentedException)
{
  const json good = gainDocument();
  // Each entry breaks the good document in one way. Removing the weights while setting version
  // 0.8.0 still expects the version message, so the version is checked before the weights. The
  // over-long patch number "0.7.99999999999" must raise std::out_of_range, not the
  // unsupported-version error. The nested case shows a broken submodel inside config surfacing its
  // own missing-weights message.
  const std::vector<BrokenDocument> cases{
    {"weights absent", without(good, "weights"), Failure::RuntimeError, "Corrupted model file is missing weights."},
    {"version checked before weights", without(with(good, "version", "0.8.0"), "weights"), Failure::RuntimeError,
     "Model config is an unsupported version 0.8.0."},
    {"malformed version", with(good, "version", "v0.7.0"), Failure::RuntimeError,
     "Model config is an unsupported version v0.7.0."},
    {"old version", with(good, "version", "0.4.9"), Failure::RuntimeError,
     "Model config is an unsupported version 0.4.9."},
    {"version too large", with(good, "version", "0.7.99999999999"), Failure::OutOfRange,
     "Version string out of range: 0.7.99999999999"},
    {"unknown architecture", with(good, "architecture", "Bogus"), Failure::RuntimeError,
     "No config parser registered for architecture: Bogus"},
    {"empty weights", with(good, "weights", json::array()), Failure::RuntimeError, "TestGain expects 1 weight, got 0"},
    {"too many weights", with(good, "weights", {1, 2}), Failure::RuntimeError, "TestGain expects 1 weight, got 2"},
    {"version is a number", with(good, "version", 7), Failure::JsonType, ""},
    {"architecture is null", with(good, "architecture", nullptr), Failure::JsonType, ""},
    {"weights is a string", with(good, "weights", "1,2"), Failure::JsonType, ""},
    {"weights holds a string", with(good, "weights", {1.0, "x"}), Failure::JsonType, ""},
    {"weights holds null", with(good, "weights", {nullptr}), Failure::JsonType, ""},
    {"sample rate is a string", with(good, "sample_rate", "48000"), Failure::JsonType, ""},
    {"loudness is a string", with(good, "metadata", {{"loudness", "loud"}}), Failure::JsonType, ""},
    {"document is an array", json::array({good}), Failure::JsonType, ""},
    {"document is a number", json(3), Failure::JsonType, ""},
    {"version absent", without(good, "version"), Failure::JsonMissing, ""},
    {"architecture absent", without(good, "architecture"), Failure::JsonMissing, ""},
    {"config absent", without(good, "config"), Failure::JsonMissing, ""},
    {"nested model broken", with(good, "config", {{"submodel", without(good, "weights")}}), Failure::RuntimeError,
     "Corrupted model file is missing weights."},
  };
  for (const auto& c : cases)
  {
    expectFailure(c, [&] { nam::get_dsp(c.document); });
    // The same document from disk fails the same way.
    TempFile file(c.document.dump());
    // The temporary file lives only for this iteration, so each case writes, loads and removes its
    // own file.
    expectFailure(c, [&] { nam::get_dsp(file.path()); });
  }
}

TEST(LoadingTest, UnreadableFilesFail)
{
  try
  {
    // A missing file is a runtime_error whose exact message ends in a newline, unlike the parse
    // errors below.
    nam::get_dsp(std::filesystem::path(kFixtures / "no_such_model.nam"));
    ADD_FAILURE() << "loaded";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), "Config file doesn't exist!\n");
  }
  // Empty, truncated, non-JSON and binary contents all reach the JSON parser and raise
  // parse_error.
  for (const std::string contents : {"", "{\"version\": \"0.7.0\",", "not json", "\x89PNG\r\n"})
  {
    TempFile file(contents);
    EXPECT_THROW(nam::get_dsp(file.path()), json::parse_error) << contents;
  }
  EXPECT_THROW(nam::get_dsp(kFixtures), json::parse_error) << "a directory";

  // Neither a device that never ends nor a pipe without a writer is read: both fail at once
  // as nothing read (before, the first grew memory without bound, the second blocked).
  EXPECT_THROW(nam::get_dsp(std::filesystem::path("/dev/zero")), json::parse_error);
  // The pipe name includes the process id, so test processes running in parallel do not collide.
  // ASSERT stops the test if the pipe cannot be made, because the check below would then mean
  // nothing.
  const auto pipe = std::filesystem::temp_directory_path() / ("halvorn_nam_pipe_" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_THROW(nam::get_dsp(pipe), json::parse_error);
  std::filesystem::remove(pipe);
}

TEST(LoadingTest, FileLoadKeepsTheRecordAndAppliesMetadata)
{
  nam::dspData record;
  // This overload fills record with the parsed fields as well as returning the model.
  const auto model = nam::get_dsp(std::filesystem::path(kFixtures / "test_gain.nam"), record);
  EXPECT_EQ(record.version, "0.6.0");
  EXPECT_EQ(record.architecture, "TestGain");
  EXPECT_EQ(record.weights, std::vector<float>{0.25f});
  EXPECT_EQ(record.expected_sample_rate, 44100.0);
  EXPECT_EQ(record.metadata.at("gain"), 3);

  EXPECT_EQ(asGain(model).gain(), 0.25f);
  EXPECT_EQ(model->NumOutputChannels(), 2);
  EXPECT_EQ(model->GetExpectedSampleRate(), 44100.0);
  EXPECT_EQ(model->GetLoudness(), -17.5);
  // The expected levels are float values widened to double, so the test requires the levels to
  // pass through float.
  EXPECT_EQ(model->GetInputLevel(), static_cast<double>(18.3f));
  EXPECT_EQ(model->GetOutputLevel(), static_cast<double>(12.0f));
  EXPECT_FALSE(model->HasExternalSampleRate()) << "the loader neither resets nor prewarms";

  // Building from the record moves its weights into the model.
  const auto again = nam::get_dsp(record);
  EXPECT_EQ(asGain(again).gain(), 0.25f);
  EXPECT_TRUE(record.weights.empty());
}

TEST(LoadingTest, MetadataAndSampleRateAreOptional)
{
  struct Case
  {
    const char* description;
    json document;
    double expectedSampleRate;
    bool loudness, inputLevel, outputLevel;
  };
  const json good = gainDocument();
  const std::vector<Case> cases{
    {"no sample rate, no metadata", without(good, "sample_rate"), -1.0, false, false, false},
    {"loudness only", with(good, "metadata", {{"loudness", -20.0}, {"gain", 2}}), 48000.0, true, false, false},
    {"null values count as absent",
     with(good, "metadata", {{"loudness", nullptr}, {"input_level_dbu", nullptr}, {"output_level_dbu", 4}}), 48000.0,
     false, false, true},
    {"metadata not an object", with(good, "metadata", {1, 2, 3}), 48000.0, false, false, false},
    {"metadata null", with(good, "metadata", nullptr), 48000.0, false, false, false},
    {"fractional sample rate", with(good, "sample_rate", 22050.5), 22050.5, false, false, false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.description);
    const auto model = nam::get_dsp(c.document);
    EXPECT_EQ(model->GetExpectedSampleRate(), c.expectedSampleRate);
    EXPECT_EQ(model->HasLoudness(), c.loudness);
    EXPECT_EQ(model->HasInputLevel(), c.inputLevel);
    EXPECT_EQ(model->HasOutputLevel(), c.outputLevel);
    if (!c.loudness)
    {
      // GetLoudness throws when there is no loudness, so callers must check HasLoudness first.
      EXPECT_THROW(model->GetLoudness(), std::runtime_error);
    }
  }
}

TEST(LoadingTest, DocumentLoadsKeepOrMoveTheRecordsWeights)
{
  nam::dspData record;
  // Loading a document into a record leaves the weights in the record; only building from a record
  // moves them out.
  nam::get_dsp(gainDocument(0.75f), record);
  EXPECT_EQ(record.weights, std::vector<float>{0.75f});

  // The copy owns separate weight storage, so moving the copy's weights leaves the original's
  // intact.
  nam::dspData copy = record;
  nam::get_dsp(copy);
  EXPECT_TRUE(copy.weights.empty());
  EXPECT_EQ(record.weights, std::vector<float>{0.75f}) << "copies own their weights";
}

TEST(LoadingTest, PartialVersionLoadsAndWarnsOnceForEachCheck)
{
  testing::internal::CaptureStderr();
  const auto model = nam::get_dsp(with(gainDocument(), "version", "0.7.1"));
  const std::string warning = "Model config is a partially-supported version 0.7.1. Continuing with partial support.\n";
  // Version 0.7.1 still loads, but the warning is printed once per version check, so the captured
  // stderr is the warning twice.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);
  EXPECT_NE(model, nullptr);
}

// A gain model whose config holds a second gain model (gain 2) as its submodel, used to see
// whether options reach submodels.
json nestedDocument()
{
  return with(gainDocument(), "config", {{"submodel", gainDocument(2.0f)}});
}

TEST(LoadingTest, PrewarmOnResetOptionReachesSubModelsAndIsRestored)
{
  for (const bool option : {false, true})
  {
    // The thread default is set to the opposite of the option, so a model that followed the
    // default instead of the option fails the checks.
    nam::ScopedPrewarmOnResetDefault threadDefault(!option);
    const auto model = nam::get_dsp(nestedDocument(), nam::DspLoadOptions{option});
    EXPECT_EQ(model->GetPrewarmOnReset(), option);
    EXPECT_EQ(asGain(model).submodel()->GetPrewarmOnReset(), option);
    // The thread's own default is back once the load is done.
    EXPECT_EQ(nam::get_dsp(nestedDocument())->GetPrewarmOnReset(), !option);
  }
  // With every scoped default gone, a load without an option gives true.
  EXPECT_TRUE(nam::get_dsp(nestedDocument())->GetPrewarmOnReset());
}

TEST(LoadingTest, PrewarmOnResetDefaultIsRestoredWhenALoadFails)
{
  // A load that fails with option false must not leave false behind as the default for the next
  // load.
  EXPECT_THROW(nam::get_dsp(with(gainDocument(), "weights", json::array()), nam::DspLoadOptions{false}),
               std::runtime_error);
  EXPECT_TRUE(nam::get_dsp(gainDocument())->GetPrewarmOnReset());
}

TEST(LoadingTest, ConcurrentLoadsWithDifferentOptionsDoNotDisturbEachOther)
{
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  auto loader = [&](std::optional<bool> option, bool expected) {
    // Spinning on go makes all three threads start loading together so their loads overlap.
    while (!go)
      std::this_thread::yield();
    const json document = nestedDocument();
    for (int i = 0; i < 300; ++i)
    {
      const auto model = nam::get_dsp(document, nam::DspLoadOptions{option});
      // Mismatches are counted in an atomic and checked once on the main thread. The thread with
      // no option must still see true while the others load with false, so one load's option must
      // never leak into another thread.
      if (model->GetPrewarmOnReset() != expected || asGain(model).submodel()->GetPrewarmOnReset() != expected)
        ++wrong;
    }
  };
  std::thread off(loader, std::optional<bool>(false), false);
  std::thread on(loader, std::optional<bool>(true), true);
  std::thread none(loader, std::optional<bool>(), true);
  go = true;
  off.join();
  on.join();
  none.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
