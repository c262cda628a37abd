// The image's table of boxes, which lets a later start know the boxes again.
#include "encl/enclosure.h"
#include "pal/manager.h"
#include "ris/tables.h"
#include "tests/support/inside/scripted_pal.h"
#include "tests/support/kernel_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr u64 PATH_ADDRESS = 0x5000'C500'1234'5678;
constexpr u64 ENCLOSURE_ID = 0x5001'4380'0000'0ABC;

class RisBoxTable : public test::KernelTest {};

u64 address_in(const ris_box_entry& entry)
{
    return view_as<be<u64>>(entry.sas_address);
}

TEST_F(RisBoxTable, RecordsEachBoxInUseWithTheAddressOfItsFirstExpanderStillThere)
{
    in_kernel([] {
        test::scripted::start();
        auto image = std::make_unique<ris_image>();
        global_ris = image.get();
        global_ris->disk.box[4].bay_count = 9; // of a box that has gone since

        enclosure& box = sas_enclosure[3];
        box = {};
        box.in_use = true;
        box.external = true;
        box.bay_count = 12;
        box.protocol = static_cast<box_protocol>(2);
        box.port_id = '1' << 8 | 'E';
        box.box_on_port = 2;
        box.num_expanders = 2;
        box.expander_index[0] = 19; // not in the table
        box.expander_index[1] = 20;
        box.first_bay_index = 5;
        box.distinct_bay_count = 12;
        sas_enclosure[4] = {};
        PALDeviceInfo& expander = pal_device(20);
        expander.present = true;
        expander.DevType = DEV_EXPANDER;
        expander.active().sas_address = PATH_ADDRESS;

        update_box_tbl_in_ris(MAX_BOXES);
        const ris_box_entry& entry = global_ris->disk.box[3];
        EXPECT_EQ(entry.flags, RIS_BOX_IN_USE | RIS_BOX_EXTERNAL);
        EXPECT_EQ(entry.protocol, 2);
        EXPECT_EQ(entry.bay_count, 12);
        EXPECT_EQ(entry.port_id, '1' << 8 | 'E');
        EXPECT_EQ(entry.box_on_port, 2);
        EXPECT_EQ(entry.first_bay_index, 5);
        EXPECT_EQ(entry.distinct_bay_count, 12);
        EXPECT_EQ(address_in(entry), PATH_ADDRESS);
        EXPECT_EQ(global_ris->disk.box[4].bay_count, 0);

        // An expander that reported its enclosure's identifier is known by that.
        expander.DevFlags |= DEV_FLAG_ENCLOSURE_ID;
        pal_extension(20).box_id = ENCLOSURE_ID;
        update_box_tbl_in_ris(3);
        EXPECT_EQ(address_in(entry), ENCLOSURE_ID);
        EXPECT_EQ(entry.flags, RIS_BOX_IN_USE | RIS_BOX_EXTERNAL | RIS_BOX_PERSISTENT_ADDRESS);

        // A box without expanders has no address; a number beyond the boxes changes nothing.
        box.num_expanders = 0;
        box.external = false;
        update_box_tbl_in_ris(MAX_BOXES + 1);
        EXPECT_EQ(address_in(entry), ENCLOSURE_ID);
        update_box_tbl_in_ris(3);
        EXPECT_EQ(address_in(entry), 0U);
        EXPECT_EQ(entry.flags, RIS_BOX_IN_USE);

        global_ris = nullptr;
    });
}

} // namespace
