/*
 * Pins the exact text that telemetry samples turn into and the files this text lands in. The first
 * tests build samples by value and compare their CSV rows, real-number fields, kinds and
 * timestamps with literals. The writer tests then push samples through CSVDumpWriter into a
 * temporary folder and read the files back with readText.
 */
#include "telemetry/streaming_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "support/temp_folder.h"
#include "telemetry/csv_dump_writer.h"

namespace tessaran {
namespace {

TEST(StreamingSampleTest, CsvRowsOfTheExamples) {
  EXPECT_EQ(StreamingSample(CaptureSample{1000, 250, 0, 4096, 60}).csvRow(), "1000,250,0.0,4096,60");
  EXPECT_EQ(StreamingSample(EncodeSample{5, 7, 0, FrameType::p, 0, "webrtc-source-push", 0}).csvRow(),
            "5,7,0,p,0,webrtc-source-push,0");
  // An absent last value leaves its column empty rather than out: the row ends in a comma and
  // still has eight columns.
  EXPECT_EQ(StreamingSample(ControllerSample{9, 2000000, 30, 1280, "lan", "static", 0.5, std::nullopt}).csvRow(),
            "9,2000000,30,1280,lan,static,0.5,");
  EXPECT_EQ(ControllerSample({9, 2000000, 30, 1280, "lan", "static", 0.5, "high"}).csvRow(),
            "9,2000000,30,1280,lan,static,0.5,high");
  EXPECT_EQ(RTPSample({-1, 2, 0.1, 100, 1e-5, 3}).csvRow(), "-1,2,0.1,100.0,1e-05,3");
  // The largest unsigned 64-bit value, 2^64 - 1: passed through a signed type it would print as
  // -1.
  EXPECT_EQ(E2EProbe({1, 2, 18446744073709551615ull}).csvRow(), "1,2,18446744073709551615");
}

TEST(StreamingSampleTest, RealFields) {
  struct Row {
    double value;
    const char* text;
  };
  // Whole values keep a ".0", so a real column never looks like an integer one. The exponent form
  // starts between 0.0001 and 0.00001 at the small end, and somewhere above 1e15 at the large one.
  for (auto row : {Row{0.1, "0.1"}, Row{100, "100.0"}, Row{0.00001, "1e-05"}, Row{3, "3.0"}, Row{0, "0.0"},
                   Row{-2.5, "-2.5"}, Row{0.0001, "0.0001"}, Row{1e15, "1000000000000000.0"}, Row{1e300, "1e+300"},
                   Row{INFINITY, "inf"}, Row{-INFINITY, "-inf"}, Row{NAN, "nan"}}) {
    EXPECT_EQ(csvReal(row.value), row.text) << row.text;
  }
}

TEST(StreamingSampleTest, KindsTimestampsAndFrameTypes) {
  // The probe's timestamp is its capture time, 42, not the 50 at which it was presented.
  EXPECT_EQ(StreamingSample(E2EProbe{42, 50, 8}).timestamp(), 42);
  EXPECT_EQ(StreamingSample(E2EProbe{42, 50, 8}).kind(), "e2e");
  EXPECT_EQ(StreamingSample(RenderSample{7, 0, 0, 0, 0}).kind(), "render");
  EXPECT_EQ(StreamingSample(RenderSample{7, 0, 0, 0, 0}).timestamp(), 7);
  EXPECT_EQ(frameTypeFromText("ltr"), FrameType::ltr);
  EXPECT_EQ(frameTypeFromText("I"), std::nullopt);
  EXPECT_EQ(frameTypeFromText(""), std::nullopt);
  EXPECT_EQ(TessaranTelemetry::version, "0.1.0");
}

// A file that cannot be opened reads as an empty string, so it fails a comparison instead of
// throwing.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CSVDumpWriterTest, OneFilePerKindWithItsHeader) {
  testing::TempFolder folder;
  {
    // The temporary stream closes at the end of the statement, so the stale line is on disk before
    // the writer's first append, which must replace it.
    std::ofstream(folder.path() / "S-e2e.csv") << "left over\n";
  }
  CSVDumpWriter writer(folder.path(), "S");
  writer.append(E2EProbe{1, 2, 3});
  // Read while the writer is still open: a row has to be in the file once append returns, not only
  // after close.
  EXPECT_EQ(readText(folder.path() / "S-e2e.csv"), "captureTimestamp,presentTimestamp,e2eLatencyNs\n1,2,3\n");
  writer.append(E2EProbe{4, 5, 6});
  writer.append(CaptureSample{1000, 250, 0, 4096, 60});
  writer.close();
  EXPECT_EQ(readText(folder.path() / "S-e2e.csv"), "captureTimestamp,presentTimestamp,e2eLatencyNs\n1,2,3\n4,5,6\n");
  EXPECT_EQ(readText(folder.path() / "S-capture.csv"),
            "timestamp,captureLatencyNs,dirtyRectArea,frameSizeBytes,sourceFps\n1000,250,0.0,4096,60\n");
  struct stat info {};
  ASSERT_EQ(::stat((folder.path() / "S-capture.csv").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  writer.append(E2EProbe{7, 8, 9});  // after close: the file starts again
  writer.close();
  EXPECT_EQ(readText(folder.path() / "S-e2e.csv"), "captureTimestamp,presentTimestamp,e2eLatencyNs\n7,8,9\n");
}

TEST(CSVDumpWriterTest, MissingFolderFailsUntilItExists) {
  testing::TempFolder folder;
  auto missing = folder.path() / "later";
  CSVDumpWriter writer(missing, "S");
  EXPECT_THROW(writer.append(E2EProbe{1, 2, 3}), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(missing));
  std::filesystem::create_directory(missing);
  // The same writer recovers, and the header is there: the failed append did not count as having
  // started the file.
  writer.append(E2EProbe{1, 2, 3});
  EXPECT_EQ(readText(missing / "S-e2e.csv"), "captureTimestamp,presentTimestamp,e2eLatencyNs\n1,2,3\n");
}

}  // namespace
}  // namespace tessaran
