// Host I/O while the cache is off but still holds dirty lines, as after a restart whose taken-back lines wait for their
// flush: the drives must not be read past them.
#include "cache/cache.h"
#include "cache/dirty_queue.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "os/clock.h"
#include "os/section.h"
#include "parse/read_write.h"
#include "raid/raid_api.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "tests/support/inside/cache_fixture.h"
#include "wire/bmic.h"
#include "wire/ris.h"

#include <gmock/gmock.h>

#include <atomic>
#include <memory>

namespace test {
namespace {

// Set by the two contexts of the test, which may be threads.
std::atomic<bool> flushed = false;
std::atomic<bool> flushed_before_the_drives = false;

// Stands for the volume's mapper, which sends the request to the drives.
void note_the_drives_reached(logical_request& /*request*/, unit_config& /*layout*/)
{
    flushed_before_the_drives = flushed.load();
}

class CacheOff : public CacheTest {
protected:
    void start()
    {
        lay_out_memory(TEST_BACKED_MiB, 0);
        ASSERT_EQ(initialize_cache(0, TEST_BACKED_MiB, 0, 0), 1U);
        global_ris = image_.get();
        unit_config& layout = current_layout(0);
        layout.volume_state = VOLUME_OK;
        layout.data_dist_mode = DIST_STRIPED;
        layout.ft_mode = FT_RAID0;
        layout.logical_blocks = 1000;
        raid_api[FT_RAID0].request_mapper = note_the_drives_reached;
        cache.enabled = 0;
    }

    void TearDown() override
    {
        in_kernel([] {
            global_ris = nullptr;
            raid_api[FT_RAID0].request_mapper = nullptr;
        });
        CacheTest::TearDown();
    }

    std::unique_ptr<ris_image> image_ = std::make_unique<ris_image>();
};
INSTANTIATE_ON_EVERY_SCHEDULE(CacheOff);

TEST_P(CacheOff, AReadWaitsForTheDirtyLinesOfItsRangeToReachTheDrives)
{
    in_kernel([this] {
        start();
        const u32 line = 40;
        cache_table_entry& entry = line_entry(line);
        entry.tag = 0;
        entry.volume = 0;
        entry.V_bits = entry.D_bits = ALL_BLOCKS;
        usage_of(line) = Dirty_;
        cache.available_write_lines--;
        move_line_to_new_set(line, cache_set_of(0, 0));
        DirtyQAddSimple(line);

        listbuff envelope = {};
        start_tasks({[&] {
                         logical_request& request = alloc_logical_request();
                         request.parent = &envelope;
                         request.request_type = REQ_UNIT_COMMAND | REQ_FROM_HOST;
                         request.unit = 0;
                         request.command = BMIC_READ;
                         request.block = 8;
                         request.block_count = 8;
                         logical_read_write(request);
                     },
                     [&] {
                         // The flush task writes the line out a little later.
                         OS_sleep(3);
                         const section_guard guard;
                         DirtyQRemove(line);
                         entry.D_bits = 0;
                         usage_of(line) = 0;
                         cache.available_write_lines++;
                         flushed = true;
                     }});
        join_tasks();
        EXPECT_TRUE(flushed_before_the_drives.load()) << "the read went to the drives past a dirty line";
    });
}

} // namespace
} // namespace test
