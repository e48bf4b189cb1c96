// Rows read ahead on the worker threads arrive as the source gives them, the
// source is called by one piece at a time with the abort flag of the thread
// that made the reader, the source's failure reaches the reader at the row
// where it happened with its reason, an abort stops the reading, and leaving
// early does not wait for the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kit/KitRowSource.h"
#include "kit/KitStatus.h"

namespace {

// Rows whose bytes tell their number; fails at row `failAt` (if any) and
// stops at an abort request. Records the abort flags it was read with and
// whether two reads ever overlapped.
class NumberedRows : public CKitRowSource {
 public:
  NumberedRows(uint32_t width, uint32_t height, uint32_t failAt = UINT32_MAX)
      : m_width(width), m_height(height), m_failAt(failAt) {}
  uint32_t GetWidth() const override { return m_width; }
  uint32_t GetHeight() const override { return m_height; }
  uint32_t GetBpp() const override { return 24; }
  bool ReadRow(uint8_t* row) override {
    if (++m_inside != 1) overlapped = true;
    struct Leave {
      std::atomic<int>& inside;
      ~Leave() { --inside; }
    } leave{m_inside};
    flags.push_back(KitCurrentAbortFlag());
    if (KitAbortRequested()) return KitFail(KitErrorCode::Aborted, "rows: aborted");
    if (m_next >= m_height) return false;
    if (m_next == m_failAt) return KitFail(KitErrorCode::Corrupt, "rows: row " + std::to_string(m_next) + " is damaged");
    for (uint32_t k = 0; k < m_width * 3; ++k) row[k] = uint8_t(m_next * 7 + k);
    ++m_next;
    ++rowsGiven;
    return true;
  }
  std::vector<const std::atomic<bool>*> flags;
  std::atomic<bool> overlapped{false};
  std::atomic<uint32_t> rowsGiven{0};

 private:
  std::atomic<int> m_inside{0};
  uint32_t m_width, m_height, m_failAt;
  uint32_t m_next = 0;
};

bool RowIs(const std::vector<uint8_t>& row, uint32_t y) {
  for (size_t k = 0; k < row.size(); ++k)
    if (row[k] != uint8_t(y * 7 + k)) return false;
  return true;
}

TEST(ReadAhead, GivesEveryRowInOrderReadOnePieceAtATime) {
  std::atomic<bool> abort{false};
  const KitAbortScope scope(&abort);
  // Wide rows make chunks of few rows, so the ring turns many times.
  for (uint32_t width : {1u, 333u, 200000u}) {
    NumberedRows source(width, 301);
    std::vector<uint8_t> row(size_t(width) * 3);
    {
      CKitReadAheadRowSource ahead(source);
      // The reader runs without a flag; the pieces have the maker's.
      const KitAbortScope none(nullptr);
      EXPECT_EQ(ahead.GetWidth(), width);
      EXPECT_EQ(ahead.GetHeight(), 301u);
      for (uint32_t y = 0; y < 301; ++y) {
        ASSERT_TRUE(ahead.ReadRow(row.data())) << y;
        ASSERT_TRUE(RowIs(row, y)) << width << " " << y;
      }
      EXPECT_FALSE(ahead.ReadRow(row.data()));
    }
    EXPECT_FALSE(source.overlapped.load());
    ASSERT_FALSE(source.flags.empty());
    for (const std::atomic<bool>* flag : source.flags) EXPECT_EQ(flag, &abort);
  }
}

TEST(ReadAhead, FailureArrivesAtItsRowWithItsReason) {
  NumberedRows source(50, 100, 60);
  CKitReadAheadRowSource ahead(source);
  std::vector<uint8_t> row(150);
  for (uint32_t y = 0; y < 60; ++y) ASSERT_TRUE(ahead.ReadRow(row.data()) && RowIs(row, y)) << y;
  KitClearError();
  EXPECT_FALSE(ahead.ReadRow(row.data()));
  const KitError error = KitTakeError();
  EXPECT_EQ(error.code, KitErrorCode::Corrupt);
  EXPECT_EQ(error.text, "rows: row 60 is damaged");
  EXPECT_FALSE(ahead.ReadRow(row.data()));
}

TEST(ReadAhead, SeesTheAbortFlagAndStopsWhenLeftEarly) {
  std::atomic<bool> abort{false};
  KitAbortScope scope(&abort);
  // Far more rows than the read-ahead holds: leaving early must not wait
  // for the rest.
  NumberedRows source(100000, 100000);
  std::vector<uint8_t> row(300000);
  {
    CKitReadAheadRowSource ahead(source);
    ASSERT_TRUE(ahead.ReadRow(row.data()));
    EXPECT_TRUE(RowIs(row, 0));
  }
  EXPECT_LT(source.rowsGiven.load(), 1000u);

  NumberedRows aborted(10, 1000000);
  CKitReadAheadRowSource ahead(aborted);
  ASSERT_TRUE(ahead.ReadRow(row.data()));
  abort = true;
  KitClearError();
  bool stopped = false;
  for (uint32_t y = 1; y < 1000000 && !stopped; ++y) stopped = !ahead.ReadRow(row.data());
  EXPECT_TRUE(stopped);
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
  EXPECT_LT(aborted.rowsGiven.load(), 1000000u);
}

}  // namespace
