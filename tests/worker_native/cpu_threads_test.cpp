// SPDX-License-Identifier: MIT
#include "hwpicker/cpu_threads.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace hwpicker {
namespace {

// A logical processor count and the intra-op and inter-op thread counts expected for it.
struct ThreadCase {
  long long logical;
  ThreadCounts expected;
};

// Lets gtest name a failing case by its processor count.
void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.logical << " logical processors"; }

class CpuThreadCounts : public testing::TestWithParam<ThreadCase> {};

// The table implies the rule: intra_op is the logical count minus one, except at 2 or fewer, where
// all are used (minimum 1). inter_op is intra_op / 2, raised to at least 1 and capped at 4. For 8
// processors: intra_op is 7 and 7 / 2 = 3.
TEST_P(CpuThreadCounts, LeaveOneProcessorFreeAndCapInterOpAtFour) {
  const ThreadCase c = GetParam();
  const ThreadCounts got = cpu_thread_counts(c.logical);
  EXPECT_EQ(got.intra_op, c.expected.intra_op);
  EXPECT_EQ(got.inter_op, c.expected.inter_op);
}

INSTANTIATE_TEST_SUITE_P(
    LogicalProcessors, CpuThreadCounts,
    testing::Values(ThreadCase{0, {1, 1}},    // unknown count: one of each
                    ThreadCase{1, {1, 1}},    //
                    ThreadCase{2, {2, 1}},    // up to 2 all are used; 2 / 2 = 1
                    ThreadCase{3, {2, 1}},    // 3 - 1 = 2; 2 / 2 = 1
                    ThreadCase{4, {3, 1}},    // 3 / 2 rounds down to 1
                    ThreadCase{6, {5, 2}},    //
                    ThreadCase{8, {7, 3}},    //
                    ThreadCase{10, {9, 4}},   //
                    ThreadCase{12, {11, 4}},  // 11 / 2 = 5, capped at 4
                    ThreadCase{16, {15, 4}},  //
                    ThreadCase{128, {127, 4}}));

// No count and a count of zero are both treated as a single processor.
TEST(LogicalCpus, UnknownOrZeroCountsAsOne) {
  EXPECT_EQ(logical_cpus(std::nullopt), 1);
  EXPECT_EQ(logical_cpus(0), 1);
  EXPECT_EQ(logical_cpus(1), 1);
  EXPECT_EQ(logical_cpus(24), 24);
}

// The plural wording is kept even for a count of 1.
TEST(CpuName, CountThenLogicalThreadsInSpanish) {
  EXPECT_EQ(cpu_name(8), "8 hilos l\u00f3gicos");
  EXPECT_EQ(cpu_name(1), "1 hilos l\u00f3gicos");
}

}  // namespace
}  // namespace hwpicker
