// The SAS adapter's configuration pages from inside, against an IOC played here: pages whose buffers are kept for
// later reads, and an adapter whose new firmware makes its pages longer after a reset. The IOC writes as many bytes as
// each request's element allows, as a real one does, and notes every write that leaves the place it may fill.
#include "os/clock.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "pal_lsi/config.h"
#include "pal_lsi/io.h"
#include "pal_lsi/ioc.h"
#include "pal_lsi/services.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/lsi_adapter.h"
#include "wire/csmi.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace test {
namespace {

constexpr u32 POOL_BYTES = 2816;

// Written out here, so that a wrong number in the module's headers cannot agree with itself.
constexpr u8 ACTION_HEADER = 0;
constexpr u8 ACTION_WRITE_CURRENT = 2;
constexpr u8 ACTION_WRITE_NVRAM = 4;
constexpr u8 TYPE_IO_UNIT = 0x00;
constexpr u8 TYPE_IOC = 0x01;
constexpr u8 TYPE_BIOS = 0x02;
constexpr u8 TYPE_MANUFACTURING = 0x09;
constexpr u8 TYPE_EXTENDED = 0x0F;
constexpr u8 EXT_SAS_IO_UNIT = 0x10;
constexpr u8 EXT_SAS_DEVICE = 0x12;
constexpr u8 EXT_SAS_PHY = 0x13;
constexpr u8 EXT_ENCLOSURE = 0x15;

using adapter = lsi_adapter;

// A page of the IOC's, in bytes: as the first firmware has it and as the next one does.
struct page_kind {
    u8 type; // the extended type for extended pages
    u8 number;
    bool extended;
    u32 first, next;
    bool kept; // its buffer is kept for later reads, at the place of its first read
};

u32 key(u8 type, u8 number)
{
    return u32{type} << 8 | number;
}

// The IOC, answering configuration requests until told to stop. Pages are zeros but for their headers, the board
// tracer of manufacturing page 0 and the BIOS version of BIOS page 3, which tell the two firmwares apart.
class ioc {
public:
    ioc(adapter& a, std::vector<page_kind> pages) : a_(a)
    {
        for (const page_kind& page : pages)
            pages_[key(page.type, page.number)] = page;
    }

    void run()
    {
        while (!stop) {
            if (a_.posted() == 0) {
                OS_sleep(1);
                continue;
            }
            const u16 smid = static_cast<u16>(a_.posted() >> 16);
            std::memset(a_.registers + lsi_adapter::REQUEST_DESCRIPTOR, 0, 4);
            answer(smid);
        }
    }

    bool stop = false;
    bool next_firmware = false;
    u32 requests = 0;
    std::vector<std::string> overruns;

private:
    std::vector<u8> bytes_of(const page_kind& page) const
    {
        const u32 size = next_firmware ? page.next : page.first;
        std::vector<u8> bytes(size);
        bytes[0] = 1;
        bytes[2] = page.number;
        if (page.extended) {
            bytes[3] = TYPE_EXTENDED;
            bytes[4] = static_cast<u8>(size / 4);
            bytes[5] = static_cast<u8>(size / 4 >> 8);
            bytes[6] = page.type;
        } else {
            bytes[1] = static_cast<u8>(size / 4);
            bytes[3] = page.type;
        }
        if (page.type == TYPE_MANUFACTURING && page.number == 0 && size >= 76)
            std::memcpy(bytes.data() + 60, next_firmware ? "SECOND FIRMWARE" : "FIRST FIRMWARE", 15);
        if (page.type == TYPE_BIOS && page.number == 3 && size >= 12)
            bytes[8] = next_firmware ? 2 : 1;
        return bytes;
    }

    void answer(u16 smid)
    {
        requests++;
        const u8* frame = a_.ext.frame_of(smid);
        const auto& request = view_as<mpi_config_request>(frame);
        const bool extended = (request.header.page_type & 0x0F) == TYPE_EXTENDED;
        const u8 type = extended ? request.ext_page_type : request.header.page_type & 0x0F;
        u8 reply[128] = {};
        auto& config = view_as<mpi_config_reply>(reply);
        config.function = MPI_FUNCTION_CONFIG;
        config.action = request.action;
        config.header = request.header;
        config.ext_page_type = request.ext_page_type;
        const auto found = pages_.find(key(type, request.header.page_number));
        if (request.function != MPI_FUNCTION_CONFIG || found == pages_.end()) {
            config.ioc_status = MPI_IOCSTATUS_CONFIG_INVALID_PAGE;
        } else {
            const std::vector<u8> bytes = bytes_of(found->second);
            config.header = view_as<mpi_config_page_header>(bytes.data());
            if (extended)
                config.ext_page_length = static_cast<u16>(bytes.size() / 4);
            const bool writes = request.action == ACTION_WRITE_CURRENT || request.action == ACTION_WRITE_NVRAM;
            if (request.action != ACTION_HEADER && !writes)
                transfer(found->second, request.page_buffer, bytes);
        }
        const section_guard guard;
        NonSCB_Func_handler(a_.ext, smid, reply);
    }

    // Writes the page as far as the element allows, and notes a write that leaves the page pool, or that puts more
    // into a kept page's place than that page had when the place was first filled.
    void transfer(const page_kind& page, const mpi_sge_simple64& element, const std::vector<u8>& bytes)
    {
        const u32 length = std::min<u32>(element.flags_length.get() & 0xFFFFFF, static_cast<u32>(bytes.size()));
        u8* at = a_.ext.base + (element.address_low.get() - a_.ext.base_low);
        const std::string name = std::to_string(page.type) + "/" + std::to_string(page.number);
        if (at < a_.ext.page_pool || at + length > a_.ext.page_pool + POOL_BYTES)
            overruns.push_back(name + ": " + std::to_string(length) + " bytes leave the pool");
        if (page.kept) {
            const auto place = places_.try_emplace(key(page.type, page.number), at, length).first;
            if (place->second.first == at && length > place->second.second)
                overruns.push_back(name + ": " + std::to_string(length) + " bytes into a place of " +
                                   std::to_string(place->second.second));
        }
        std::memcpy(at, bytes.data(), length);
    }

    adapter& a_;
    std::map<u32, page_kind> pages_;
    std::map<u32, std::pair<u8*, u32>> places_; // kept pages: where first read, and how much
};

// Every page of the sequence, with SAS IO unit page 0 far longer than the record read from it, as long as would leave
// the pool less than the carrier page of the next firmware takes. The next firmware lengthens every page.
std::vector<page_kind> sequence_pages()
{
    return {
        {TYPE_IOC, 0, false, 28, 60, false},
        {TYPE_IOC, 1, false, 16, 48, false},
        {TYPE_IOC, 8, false, 24, 56, false},
        {TYPE_IO_UNIT, 1, false, 16, 48, false},
        {TYPE_IO_UNIT, 3, false, 40, 72, true},
        {TYPE_BIOS, 3, false, 28, 60, false},
        {TYPE_MANUFACTURING, 0, false, 76, 108, true},
        {TYPE_MANUFACTURING, 5, false, 76, 108, false},
        {TYPE_MANUFACTURING, 6, false, 48, 80, false},
        {TYPE_MANUFACTURING, 8, false, 28, 60, true},
        {TYPE_MANUFACTURING, 0xF1, false, 52, 1020, false},
        {EXT_SAS_IO_UNIT, 0, true, 1900, 1932, true},
        {EXT_SAS_IO_UNIT, 1, true, 40, 72, true},
        {EXT_SAS_DEVICE, 0, true, 56, 88, true},
        {EXT_SAS_DEVICE, 1, true, 48, 80, true},
        {EXT_SAS_PHY, 0, true, 36, 68, true},
        {EXT_SAS_PHY, 1, true, 28, 60, true},
        {EXT_ENCLOSURE, 0, true, 40, 72, true},
    };
}

class LsiPages : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiPages, testing::Values(Schedule{}));

// A kept page longer than the record read from it, and after a reset into a firmware whose pages are longer every
// kept page, is read into its buffer as far as the buffer holds, and says so: nothing is written past a buffer or
// past the pool, and the pool gives no new space. Kept pages and pages read once alike take the new firmware's values,
// and the carrier page, read through the pool's free bytes, still finds room there.
TEST_P(LsiPages, PagesLongerThanTheirBuffersAreReadAsFarAsTheyFit)
{
    in_kernel([this] {
        start_memory_pools();
        adapter a;
        ioc played(a, sequence_pages());
        u32 pool_left_first = 0;
        char tracer_first[16] = {};
        u8 carrier_first = 0xFF;
        u8 carrier_next = 0xFF;
        u32 links_first = REQUEST_GOOD, links_next = REQUEST_GOOD;
        u32 bios_first = 0;
        u32 requests_by_carrier = 0;

        auto link_errors = [&] {
            physical_request request{};
            request.bus_id = 0;
            request.phy = 1;
            csmi_link_errors errors{};
            LSI_shim_CSMIGetLinkErrors(request, &errors);
            return request.driver_status;
        };
        auto host = [&] {
            ReadAndSetSASPages(a.ext);
            pool_left_first = a.ext.page_pool_left;
            std::memcpy(tracer_first, a.ext.board_tracer, sizeof(tracer_first));
            bios_first = a.ext.bios_version;
            carrier_first = LSI_shim_ValidateAuthenticationData();
            links_first = link_errors();

            played.next_firmware = true; // flashed, and running after the reset
            ReadAndSetSASPages(a.ext);
            const u32 before = played.requests;
            carrier_next = LSI_shim_ValidateAuthenticationData();
            requests_by_carrier = played.requests - before;
            links_next = link_errors();
            played.stop = true;
        };
        start_tasks({host, [&] { played.run(); }});
        join_tasks();

        EXPECT_EQ(played.overruns, std::vector<std::string>{});
        EXPECT_EQ(a.ext.page_pool_left, pool_left_first); // no new pool space either
        EXPECT_STREQ(tracer_first, "FIRST FIRMWARE");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.ext.board_tracer), 15), "SECOND FIRMWARE");
        EXPECT_EQ(bios_first, 1u);
        EXPECT_EQ(a.ext.bios_version, 2u);
        EXPECT_EQ(carrier_first, 5); // erased: a record of zeros fails its check
        EXPECT_EQ(carrier_next, 5);
        EXPECT_EQ(requests_by_carrier, 1u);
        EXPECT_EQ(links_first, REQUEST_GOOD);
        EXPECT_EQ(links_next, REQUEST_GOOD); // read with the header that fits
        EXPECT_TRUE(
            logged("config page 0x10/0x00 of 1900 bytes is longer than its 144-byte buffer; reading what fits"));
        EXPECT_TRUE(logged("config page 0x09/0x00 of 108 bytes is longer than its 76-byte buffer; reading what fits"));
        EXPECT_TRUE(logged("config page 0x13/0x01 of 60 bytes is longer than its 28-byte buffer; reading what fits"));
    });
}

// A device or phy page too short for the record that later reads take from it gets no buffer, and so is never read;
// the pages beside it are kept as usual.
TEST_P(LsiPages, ExtendedPagesTooShortForTheirRecordsGetNoBuffer)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        std::vector<page_kind> pages = sequence_pages();
        for (page_kind& page : pages) {
            if ((page.type == EXT_SAS_DEVICE && page.number == 0) || (page.type == EXT_SAS_PHY && page.number == 1))
                page.first = 24;
        }
        ioc played(a, pages);
        u8 links = REQUEST_GOOD;
        u32 requests_by_links = 0;
        start_tasks({[&] {
                         ReadAndSetSASPages(a.ext);
                         const u32 before = played.requests;
                         physical_request request{};
                         request.phy = 1;
                         csmi_link_errors errors{};
                         LSI_shim_CSMIGetLinkErrors(request, &errors);
                         links = request.driver_status;
                         requests_by_links = played.requests - before;
                         played.stop = true;
                     },
                     [&] { played.run(); }});
        join_tasks();

        EXPECT_EQ(a.ext.ext_buffers[EXT_SAS_DEVICE_0], nullptr);
        EXPECT_EQ(a.ext.ext_buffers[EXT_SAS_PHY_1], nullptr);
        EXPECT_NE(a.ext.ext_buffers[EXT_SAS_DEVICE_1], nullptr);
        EXPECT_NE(a.ext.ext_buffers[EXT_ENCLOSURE_0], nullptr);
        EXPECT_EQ(links, REQUEST_FAILED); // without the page's buffer, at once
        EXPECT_EQ(requests_by_links, 0u);
        EXPECT_EQ(played.overruns, std::vector<std::string>{});
    });
}

} // namespace
} // namespace test
