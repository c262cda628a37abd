// The end of the cache's transfers on their own. A transfer that fails fails the host command, and it still ends for
// the cache: its own end of a transfer (result 0) is what lets go of the lines, counts the transfer done and frees the
// request once, after the host path has let go of it too.
#include "core/completion.h"
#include "halapi/xor.h"
#include "resource/hal_status.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "tests/cache/pic_bench.h"

#include <gmock/gmock.h>

#include <vector>

namespace {

std::vector<std::pair<logical_request*, u32>> cache_ends; // the request and the result handed on
std::vector<logical_request*> plain_ends;

} // namespace

void cache_logical_complete_isr(logical_request& request, u32 dma_result)
{
    cache_ends.emplace_back(&request, dma_result);
}

void logical_request_complete(logical_request& request)
{
    plain_ends.push_back(&request);
}

u32 HAL_API_DMA_PatternFill(u32, u64, u64, u64, u32, hal_status&)
{
    return 0;
}

u32 HAL_API_DMA_PatternCheck(u32, u64, u64, u64, u32, hal_status&)
{
    return 0;
}

namespace {

using testing::HasSubstr;
using testing::Not;

TEST(CacheTransferEnd, AFailedTransferFailsTheHostCommandAndStillEndsForTheCache)
{
    struct Case {
        u16 status;
        bool failed;
        const char* message;
    };
    for (const Case& end :
         {Case{0, false, nullptr}, Case{TRANSFER_MISCOMPARE, true, "NO_DMA_WAIT_CACHE completed w/ error=0x20"},
          Case{TRANSFER_FAILED, true, "NO_DMA_WAIT_CACHE completed w/ error=0x4"}}) {
        SCOPED_TRACE(end.status);
        bench::reset();
        cache_ends.clear();
        plain_ends.clear();
        listbuff envelope{};
        logical_request request{};
        request.parent = &envelope;
        SetDMACallback(request);
        AddLogicalTo_DMA_WaitQ(request);
        request.dma_status.status = end.status;

        CallbackDMA(request.dma_status);
        EXPECT_EQ(dma_wait_logicals, nullptr);
        EXPECT_TRUE(plain_ends.empty()) << "freed behind the host path's back";
        ASSERT_EQ(cache_ends.size(), 1u) << "the cache never learnt that the transfer ended";
        EXPECT_EQ(cache_ends[0], std::make_pair(&request, u32{0}));
        EXPECT_EQ(request.status, end.failed ? REQUEST_FAILED : 0);
        EXPECT_EQ(envelope.flags, end.failed ? REQUEST_FAILED : 0) << "the host would see success";
        if (end.failed)
            EXPECT_THAT(bench::the().log, HasSubstr(end.message));
        else
            EXPECT_THAT(bench::the().log, Not(HasSubstr("NO_DMA_WAIT_CACHE")));
    }
}

} // namespace
