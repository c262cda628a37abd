// REORDER_UNITS from the management tools: each volume keeps its data, label, identifier, level and pending media
// acceptance under its new number, at once and after a restart; a numbering that cannot be loaded again, or that is
// no numbering, changes nothing.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <cstring>
#include <numeric>

namespace {

using test::VolumeModel;

// Builds two volumes that differ in level, size, label and identifier, sends a renumbering through
// the management tools, and checks that everything belonging to a volume turns up under its new
// number. In a numbering the index is the new unit number and the entry is the old one. The tests
// record each volume with seen() before the change and compare afterwards, in most cases also
// after a power cycle. Refused numberings are checked the other way round: both volumes must still
// be where they were.
constexpr u64 DATA_BLOCKS = 1024;

std::vector<u8> identity_numbering(size_t count)
{
    // Starting from the identity keeps each number present exactly once, so a test that swaps two
    // entries still sends a permutation, and one that overwrites an entry breaks it on purpose.
    std::vector<u8> numbering(count);
    std::iota(numbering.begin(), numbering.end(), u8{0});
    return numbering;
}

// What identifies a volume apart from its number. The defaulted comparison covers the three
// members by content, so one EXPECT_EQ shows whether a whole volume has moved.
struct Seen {
    u8 level;
    std::string label;
    std::array<u8, UNIT_ID_SIZE> identifier;
    bool operator==(const Seen&) const = default;
};

class ConfigReorderMachine : public test::VolumeMachineTest {
protected:
    sim::BmicAnswer reorder(const std::vector<u8>& numbering)
    {
        sim::BmicAnswer answer;
        with_tools([&](sim::Management& tools) { answer = tools.reorder_units(numbering); });
        return answer;
    }

    // ASSERT_TRUE can only stand in a function returning void, so it sits in the lambda. When it
    // fails, only the lambda returns, and the caller gets an empty Seen that matches neither
    // labelled volume.
    Seen seen(u8 unit)
    {
        Seen what{};
        with_tools([&](sim::Management& tools) {
            const std::optional<identify_unit_reply> identity = tools.identify_unit(unit);
            ASSERT_TRUE(identity) << "U" << int{unit};
            what.level = identity->unit_fault_tolerance;
            // A label that fills its field has no terminating zero, so strnlen keeps the read
            // within VOLUME_LABEL_SIZE.
            what.label = std::string(identity->volume_label, strnlen(identity->volume_label, VOLUME_LABEL_SIZE));
            std::memcpy(what.identifier.data(), identity->inquiry_vpd_page_83_id, UNIT_ID_SIZE);
        });
        return what;
    }

    // The unit number also serves as the label's tag, which is the second argument.
    void label(u8 unit, const std::string& text)
    {
        with_tools([&](sim::Management& tools) { EXPECT_TRUE(tools.label_unit(unit, unit, text).ok()); });
    }

    u8 media_exchange_needed(u8 unit)
    {
        // Neither 0 nor 1, so a query that never ran cannot pass for an answer.
        u8 needed = 0xFF;
        with_tools(
            [&](sim::Management& tools) { needed = tools.sense_unit_status(unit).value().media_exchange_needed; });
        return needed;
    }

    // A mirror as unit 0 on bays 0 and 1, and a RAID 0 as unit 1 on bays 2 and 3, each labelled and filled.
    void make_two_volumes(VolumeModel& mirror, VolumeModel& stripes)
    {
        // Each drive offers 1024 blocks, so the mirror holds 1024 and the RAID 0 holds 2048.
        // Callers must pass models of those sizes.
        insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {0, 1}, .strip = 16}));
        ASSERT_TRUE(create({.unit = 1, .level = FT_RAID0, .members = {2, 3}, .strip = 16}));
        label(0, "mirror");
        label(1, "stripes");
        fill(0, mirror);
        fill(1, stripes);
    }
};

TEST_F(ConfigReorderMachine, ExchangedUnitsKeepTheirDataLabelsIdentifiersAndMediaMarksAcrossARestart)
{
    VolumeModel mirror(DATA_BLOCKS);
    VolumeModel stripes(2 * DATA_BLOCKS);
    make_two_volumes(mirror, stripes);
    // The RAID 0 waits for its reseated member to be accepted.
    const std::string name = machine_.disk_in(3)->name();
    // The name was taken while the disk was still in its bay, so that the same disk goes back in
    // and not a new one.
    machine_.pull(3);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(5)));
    machine_.insert(3, name);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(40)));
    // Without a pending mark on unit 1 the later checks could not show that the mark travels with
    // its volume.
    ASSERT_EQ(media_exchange_needed(1), 1);
    const Seen was_mirror = seen(0);
    const Seen was_stripes = seen(1);
    ASSERT_EQ(was_stripes.label, "stripes");

    std::vector<u8> numbering = identity_numbering(32);
    std::swap(numbering[0], numbering[1]);
    EXPECT_TRUE(reorder(numbering).ok());
    EXPECT_EQ(seen(0), was_stripes);
    EXPECT_EQ(seen(1), was_mirror);
    // The mark has moved from number 1 to number 0 together with the RAID 0, and the mirror has
    // not picked it up.
    EXPECT_EQ(media_exchange_needed(0), 1);
    EXPECT_EQ(media_exchange_needed(1), 0);
    // The acceptance goes to the new number. It has to come before the data are read, because the
    // RAID 0 is still waiting for it.
    with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.accept_media(0).ok()); });

    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(seen(0), was_stripes);
    EXPECT_EQ(seen(1), was_mirror);
    EXPECT_EQ(state(0), "OK");
    // Both volumes have changed places, so the host looks for its units again before it reads them
    // back.
    rescan();
    expect_holds(0, stripes);
    expect_holds(1, mirror);
    EXPECT_DONE(machine_.off());
}

TEST_F(ConfigReorderMachine, TheExtendedListMovesAVolumeToAFreeNumberThatTheNextStartLoads)
{
    VolumeModel mirror(DATA_BLOCKS);
    VolumeModel stripes(2 * DATA_BLOCKS);
    make_two_volumes(mirror, stripes);
    const Seen was_stripes = seen(1);

    std::vector<u8> numbering = identity_numbering(MAX_UNITS);
    // Number 5 is unused, so the exchange amounts to a move: the RAID 0 becomes unit 5 and number
    // 1 falls free.
    std::swap(numbering[1], numbering[5]);
    EXPECT_TRUE(reorder(numbering).ok());
    EXPECT_EQ(seen(5), was_stripes);
    EXPECT_EQ(state(1), "UNUSED");

    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(seen(5), was_stripes);
    EXPECT_EQ(state(1), "UNUSED");
    rescan();
    expect_holds(0, mirror);
    expect_holds(5, stripes);

    // The list may lie anywhere in the data, also far behind the header; its entries are two bytes each.
    constexpr u16 FAR_OFFSET = 3000;
    // Six entries cover units 0 to 5, just enough to bring the volume back from 5 to 1.
    constexpr u16 ENTRIES = 6;
    // The buffer is 3000 + 2 * 6 = 3012 bytes long and ends with the last entry. The 0xEE filler
    // makes entries read from the gap differ from the intended numbers.
    std::vector<u8> data(FAR_OFFSET + 2 * ENTRIES, 0xEE);
    reorder_units_header header{};
    // The header's own list is the identity, which would leave the volume at 5. Only the extended
    // list can bring it back to 1.
    std::iota(std::begin(header.old_unit), std::end(header.old_unit), u8{0});
    header.extended_offset = FAR_OFFSET;
    header.extended_count = ENTRIES;
    std::memcpy(data.data(), &header, sizeof(header));
    const std::vector<u8> back = {0, 5, 2, 3, 4, 1};
    for (u16 entry = 0; entry < ENTRIES; entry++) {
        // Low byte first: entry 1 is written as 05 00 and says that number 1 takes what is now
        // unit 5.
        data[FAR_OFFSET + 2 * entry] = back[entry];
        data[FAR_OFFSET + 2 * entry + 1] = 0;
    }
    with_tools([&](sim::Management& tools) { EXPECT_TRUE(tools.bmic_write(0, BMIC_REORDER_UNITS, data).ok()); });
    EXPECT_EQ(seen(1), was_stripes);
    EXPECT_EQ(state(5), "UNUSED");
    EXPECT_DONE(machine_.off());
}

TEST_F(ConfigReorderMachine, ANumberingThatIsNoneOrThatTheNextStartWouldRefuseChangesNothing)
{
    VolumeModel mirror(DATA_BLOCKS);
    VolumeModel stripes(2 * DATA_BLOCKS);
    make_two_volumes(mirror, stripes);
    const Seen was_mirror = seen(0);
    const Seen was_stripes = seen(1);

    // Unit 5 stands at both index 5 and index 6, and unit 6 is missing. The swap of 0 and 1 would
    // make a wrongly applied list visible.
    std::vector<u8> unit_5_twice = identity_numbering(32);
    std::swap(unit_5_twice[0], unit_5_twice[1]);
    unit_5_twice[6] = 5;
    std::vector<u8> used_unit_to_8 = identity_numbering(32);
    std::swap(used_unit_to_8[1], used_unit_to_8[8]);
    // Valid, and therefore left out of the loop below: the volumes trade 0 and 1, while the unused
    // units 2 and 40 trade places.
    std::vector<u8> unused_unit_to_8 = identity_numbering(MAX_UNITS);
    std::swap(unused_unit_to_8[0], unused_unit_to_8[1]);
    std::swap(unused_unit_to_8[2], unused_unit_to_8[40]);
    // The list begins 64, 0, 2, so it names a unit that does not exist and drops unit 1.
    std::vector<u8> no_such_unit = identity_numbering(MAX_UNITS);
    no_such_unit[0] = 64;
    no_such_unit[1] = 0;
    for (const auto& numbering : {unit_5_twice, used_unit_to_8, no_such_unit}) {
        with_tools([&](sim::Management& tools) {
            EXPECT_EQ(tools.reorder_units(numbering).passthru.command_status, CISS_INVALID_COMMAND);
        });
    }
    // Too short to be a numbering.
    with_tools([](sim::Management& tools) {
        EXPECT_EQ(tools.bmic_write(0, BMIC_REORDER_UNITS, std::vector<u8>(39, 0)).passthru.command_status,
                  CISS_INVALID_COMMAND);
    });
    EXPECT_EQ(seen(0), was_mirror);
    EXPECT_EQ(seen(1), was_stripes);

    // An unused unit may take any number.
    EXPECT_TRUE(reorder(unused_unit_to_8).ok());
    EXPECT_EQ(seen(0), was_stripes);
    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(seen(0), was_stripes);
    EXPECT_EQ(seen(1), was_mirror);
    EXPECT_DONE(machine_.off());
}

TEST_F(ConfigReorderMachine, WithoutAConfigurationThereIsNothingToRenumber)
{
    insert_drives({0}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    with_tools([](sim::Management& tools) {
        // The identity is a proper numbering, so the refusal here comes from the lack of a
        // configuration and not from the list.
        EXPECT_EQ(tools.reorder_units(identity_numbering(32)).passthru.command_status, CISS_INVALID_COMMAND);
    });
    EXPECT_DONE(machine_.off());
}

} // namespace
