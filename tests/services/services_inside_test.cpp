// The sensor registry and the sensor chip's driver on an I2C bus that the test answers, the background services, the
// OCSD table in host memory, and temperature monitoring.
#include "cache/flash_backup.h"
#include "cache/module.h"
#include "cli/console.h"
#include "hal_norvik/i2c_initiator.h"
#include "hw/nvram.h"
#include "os/clock.h"
#include "os/kernel_log.h"
#include "parse/event.h"
#include "services/ocsd.h"
#include "services/sensors.h"
#include "services/services.h"
#include "services/temperature.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/printed.h"
#include "wire/cache_adapter.h"

#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <map>

namespace test {
namespace {

using testing::HasSubstr;
using testing::Not;

// The devices on the bus, each a run of bytes by handle. Writes are kept, and the sensor's are counted by register.
struct Bus {
    // A handle that was never filled gets an empty run on first access, so an absent device needs
    // no setup: its reads and writes fail the length check in with_bus().
    std::map<u32, std::vector<u8>> device;
    std::map<u8, std::vector<u8>> sensor_writes;
    std::map<u32, u32> reads; // by handle, failed ones too
    bool sensor_fails = false;
};

// The I2C functions installed by with_bus() are lambdas without captures, so the devices have to
// live at namespace scope for them to reach.
Bus bus;

// The reference goes straight into the map, so a test can change a register between two readings.
// The run is empty until fit_sensor() has sized it; index it only after that.
std::vector<u8>& sensor()
{
    return bus.device[I2C_CACHE_SENSOR];
}

// The chip as it answers after power-up, at that temperature.
void fit_sensor(u8 temperature, u8 product = SENSOR_PRODUCT_ID)
{
    // Assigning the full 256 bytes drops whatever an earlier call or a test had put there, so a
    // second call gives back a fresh chip.
    sensor().assign(256, 0);
    sensor()[SENSOR_MAKER] = SENSOR_MAKER_ID;
    sensor()[SENSOR_PRODUCT] = product;
    sensor()[SENSOR_INTERNAL] = temperature;
    sensor()[SENSOR_EXTERNAL_1] = temperature;
}

// The same description serves all registrations here, the capacitor's included. The sensors differ
// by the type given at registration, and two types on this one chip read different registers of
// it.
constexpr sensor_device CHIP = {.kind = 1,
                                .bus = 4,
                                .address = I2C_ADDRESS_SENSOR,
                                .unit = 1,
                                .channel = 1,
                                .poll_interval = 1000,
                                .parameter = 255,
                                .register_offset = 0};
// In the order that limits_of() reads them back: dead 88, caution 78, failure message 78, warning
// message 73, maximum continuous 68.
constexpr sensor_thresholds LIMITS = {88, 78, 78, 73, 68};

class Services : public KernelTest {
protected:
    // Installs the test's bus, brings up what the services need and then runs the work inside the
    // kernel. Devices other than the NVRAM must be filled before the call or by the work itself.
    void with_bus(const std::function<void()>& work)
    {
        // All-zero NVRAM has no bit set in the service disable mask, so no service begins a test
        // disabled.
        bus.device[I2C_LOCAL_NVRAM].assign(NVRAM_SIZE_LOCAL, 0);
        // A reference, not a copy: the assignments below must change the entry in the table that
        // the firmware calls through.
        i2c_operations& operations = i2c_functions[I2C_INITIATOR_NONE];
        operations.read = [](u32 handle, void* buffer, u32 offset, u32 length) -> u32 {
            std::vector<u8>& bytes = bus.device[handle];
            bus.reads[handle]++;
            // The result is the number of bytes moved, so 0 is a failure. The read was counted
            // before this check, which lets a test see how often a silent device was asked.
            if ((handle == I2C_CACHE_SENSOR && bus.sensor_fails) || offset + length > bytes.size())
                return 0;
            std::memcpy(buffer, bytes.data() + offset, length);
            return length;
        };
        // A write never makes a run longer. Clearing or erasing a device therefore makes its
        // writes fail, and sensor_fails has no effect here.
        operations.write = [](u32 handle, const void* buffer, u32 offset, u32 length) -> u32 {
            std::vector<u8>& bytes = bus.device[handle];
            if (offset + length > bytes.size())
                return 0;
            std::memcpy(bytes.data() + offset, buffer, length);
            // Reached only by writes that succeeded. The first byte is kept, under the register it
            // went to, in the order of writing.
            if (handle == I2C_CACHE_SENSOR)
                bus.sensor_writes[static_cast<u8>(offset)].push_back(*static_cast<const u8*>(buffer));
            return length;
        };
        in_kernel([&] {
            raidstack_sob_logging = true;
            start_memory_pools();
            // The mutex and the completion flag belong to the initiator whose functions were
            // replaced above, and both are set up before the work sends any traffic.
            OS_mutex_create(&i2c_initiator_mutex[I2C_INITIATOR_NONE], "GEN_I2C");
            i2c_init_complete = true;
            init_event_notifier();
            work();
        });
    }

    // The line is taken by value because the parser gets a pointer to writable characters;
    // whatever it does to them stays in this copy. The length leaves out the terminating zero.
    static std::string run(std::string line)
    {
        return printed_by([&] { cli_parse_command(line.data(), static_cast<u32>(line.size())); });
    }
};

// Gives the row that the sensor took, counted from 0, or -1 if it was refused. The rows that the
// tests use afterwards follow from the order of these calls.
s32 register_chip(const char* name, u32 type, u32 location, u32 flags)
{
    return sensor_register(name, type, CHIP, location, flags, LIMITS);
}

TEST_F(Services, TheRegistryFindsReadsAndBoundsItsSensors)
{
    fit_sensor(0x85); // below zero
    with_bus([] {
        // The long name of the module's bottom sensor is cut to the 31 characters that its field holds.
        EXPECT_EQ(register_chip("CM - Component Side (bottom)", SENSOR_EMC_1053_EXTERNAL_1, 2, SENSOR_BASE), 0);
        // The full name would be name:type:id. The 28 characters given leave room for three more,
        // so the type is cut to "em" and the id is lost. Two sensors with long names can thus
        // differ in less than expected.
        EXPECT_STREQ(sensor_name(0), "CM - Component Side (bottom):em");
        EXPECT_EQ(std::strlen(sensor_name(0)), SENSOR_NAME_SIZE - 1);
        EXPECT_EQ(register_chip("CM - NAND side (top)", SENSOR_EMC_1053_INTERNAL, 1, SENSOR_OCSD | SENSOR_PREF), 1);
        EXPECT_STREQ(sensor_name(1), "CM - NAND side (top):emc_1053_i");

        EXPECT_EQ(sensor_lookup(SENSOR_CLASS_ANY, SENSOR_LOCATION_ANY, 0, 0), 0);
        // The flags narrow the search: row 0 has no SENSOR_PREF and is passed over for row 1.
        // Flags of 0, as in the lookup above, accept a row whatever its flags.
        EXPECT_EQ(sensor_lookup(SENSOR_CLASS_TEMPERATURE, SENSOR_LOCATION_ANY, SENSOR_PREF, 0), 1);
        EXPECT_EQ(sensor_lookup(SENSOR_CLASS_TEMPERATURE, 2, 0, 1), -1);
        EXPECT_EQ(sensor_lookup(SENSOR_CLASS_ANY, SENSOR_LOCATION_ANY, 0, 2), -1);

        u32 reading = 99;
        // As a signed byte 0x85 is -123. The reading is unsigned, so a temperature below zero is
        // given as 0, and the read still counts as a success; it must not come out as 133.
        EXPECT_EQ(sensor_read(0, reading), 0);
        EXPECT_EQ(reading, 0u);
        sensor()[SENSOR_INTERNAL] = 47;
        EXPECT_EQ(sensor_preferred_read(SENSOR_CLASS_TEMPERATURE, 1, reading), 0);
        EXPECT_EQ(reading, 47u);
        // Going down from 47 to 45 separates the last reading from the maximum, which has to stay
        // at 47.
        sensor()[SENSOR_INTERNAL] = 45;
        EXPECT_EQ(sensor_read(1, reading), 0);
        EXPECT_EQ(sensor_last_reading(1), 45u);
        EXPECT_EQ(sensor_maximum(1), 47u);
        EXPECT_EQ(bus.sensor_writes[SENSOR_ONE_SHOT].size(), 3u); // a conversion before each reading

        // No preferred sensor at location 2.
        reading = 99;
        // Row 0 is at location 2 but lacks SENSOR_PREF, so nothing qualifies. The caller's
        // variable is set to 0 on this failure and doesn't keep its 99.
        EXPECT_EQ(sensor_preferred_read(SENSOR_CLASS_TEMPERATURE, 2, reading), -1);
        EXPECT_EQ(reading, 0u);
        EXPECT_EQ(sensor_read(2, reading), -1);

        bus.sensor_fails = true;
        EXPECT_EQ(sensor_read(1, reading), -1);
        bus.sensor_fails = false;

        // The drivers start once, at the start phase; later ones at once, with a warning.
        EXPECT_TRUE(bus.sensor_writes[SENSOR_CONFIGURATION_WRITE].empty());
        sensor_start();
        // One write for each of the two rows, although both are on the same chip. The empty list
        // before sensor_start() shows that registration alone did not configure it.
        EXPECT_EQ(bus.sensor_writes[SENSOR_CONFIGURATION_WRITE], (std::vector<u8>{0x47, 0x47}));
        EXPECT_EQ(register_chip("late", SENSOR_EMC_1053_EXTERNAL_2, 3, 0), 2);
        EXPECT_EQ(bus.sensor_writes[SENSOR_CONFIGURATION_WRITE].size(), 3u);

        // An unknown type is refused without using up a row: the next registration still gets row
        // 3.
        EXPECT_EQ(register_chip("odd", 9, 0, 0), -1);
        // Rows 3 to 7 fill the table of eight, so that the next one is refused and the count stays
        // at its limit.
        for (s32 row = 3; row < static_cast<s32>(SENSOR_MAX_COUNT); row++)
            EXPECT_EQ(register_chip("more", SENSOR_EMC_1053_INTERNAL, 0, 0), row);
        EXPECT_EQ(register_chip("ninth", SENSOR_EMC_1053_INTERNAL, 0, 0), -1);
        EXPECT_EQ(sensor_count, SENSOR_MAX_COUNT);
    });
    // 4294967295 is -1 printed as an unsigned 32-bit number.
    EXPECT_THAT(kernel_log(), HasSubstr("Sensor read failed CM - NAND side (top):emc_1053_i 4294967295"));
    EXPECT_THAT(kernel_log(), HasSubstr("Warning: sensor registered after start phase"));
    EXPECT_THAT(kernel_log(), HasSubstr("Unknown sensor type 0x9"));
    EXPECT_THAT(kernel_log(), HasSubstr("Attempted to register too many sensors is: 8 shb: 8 ninth"));
}

TEST_F(Services, ASensorChipOfAnotherMakeOrRevisionIsNotRegistered)
{
    with_bus([] {
        fit_sensor(40, 0x3B);
        EXPECT_EQ(register_chip("old", SENSOR_EMC_1053_INTERNAL, 1, 0), -1);
        // Puts the accepted product ID back, so that the maker's ID alone is wrong in the next
        // registration.
        fit_sensor(40);
        sensor()[SENSOR_MAKER] = 0x5C;
        EXPECT_EQ(register_chip("other", SENSOR_EMC_1053_INTERNAL, 1, 0), -1);
        fit_sensor(40, 0x3F);
        // Row 0 shows that the two refusals before it left nothing in the table.
        EXPECT_EQ(register_chip("last", SENSOR_EMC_1053_INTERNAL, 1, 0), 0);
        // Nobody answers at the capacitor's address.
        EXPECT_EQ(sensor_register("Capacitor", SENSOR_SUPERCAP, CHIP, 1, 6, LIMITS), -1);
    });
    EXPECT_THAT(kernel_log(), HasSubstr("Unsupported EMC 1053 revision.  Product ID: 0x3B"));
    EXPECT_THAT(kernel_log(), Not(HasSubstr("Product ID: 0x3F")));
}

TEST_F(Services, TheSensorTableShowsReadingsFlagsAndFailures)
{
    fit_sensor(41);
    with_bus([] {
        register_chip("top", SENSOR_EMC_1053_INTERNAL, 1, SENSOR_BASE | SENSOR_OCSD | 0x10);
        const char* words[] = {"show", "sensors", "3"};
        // Three words include the index 3, which has no sensor. The call below passes a count of 2
        // for the same words, which leaves the index out and prints the whole table.
        const std::string one = printed_by([&] { cli_sensor_show(3, words); });
        EXPECT_THAT(one, HasSubstr("Failed reading  sensor (4294967295)\n"));
        const std::string all = printed_by([&] { cli_sensor_show(2, words); });
        EXPECT_THAT(all,
                    HasSubstr("|    Sensor (name:type:id)        | Reading (C) |     Override     |    Flags   |\n"));
        // The flag 0x10 that was registered with the sensor is a bit that the table has no word
        // for, hence the question marks.
        EXPECT_THAT(
            all,
            HasSubstr("|              top:emc_1053_int:0 |      41     |  Unsupported   0 | BASE, OCSD, ???? |\n"));

        const char* set[] = {"set", "temperature", "5", "=3"};
        EXPECT_THAT(printed_by([&] { cli_temperature_set(4, set); }), HasSubstr("  Invalid index 5.  Max is 1\n"));
        EXPECT_THAT(printed_by([&] { cli_temperature_set(3, set); }),
                    HasSubstr("  Insufficient arguments need index and adjustment\n"
                              "  Usage: set temperature <id> [+|-|=]value\n"));
    });
}

// The host's table, 160 bytes, as the platform leaves it.
struct HostTable {
    // The alignment is needed because table() looks at these bytes as an ocsd_table. A 64-byte
    // header and three records of 32 bytes make up the 160.
    alignas(8) std::array<u8, sizeof(ocsd_table)> bytes{};

    ocsd_table& table() { return *reinterpret_cast<ocsd_table*>(bytes.data()); }
    const ocsd_sensor_record& record(u32 index) { return table().sensor[index]; }

    // What the platform checks: the word at 4 and the record's eight words add up to 0.
    u32 sum(u32 index)
    {
        u32 total;
        // Read from raw offsets and not through the struct's fields, so the layout itself is
        // tested too: record 2, for example, starts at 64 + 2 * 32 = 128. The sum wraps at 32
        // bits, which is how it can come to 0.
        std::memcpy(&total, bytes.data() + 4, 4);
        for (u32 word = 0; word < 8; word++) {
            u32 value;
            std::memcpy(&value, bytes.data() + 64 + 32 * index + 4 * word, 4);
            total += value;
        }
        return total;
    }
};

HostTable host;

// Fills in the header and leaves the records as they are. Call it before ocsd_initiate_sampling(),
// since without a table neither service starts.
void announce_table()
{
    host.table().version = 1;
    host.table().bus = 3;
    host.table().device = 0x12;
    ocsd_init(host.bytes.data(), 10);
}

TEST_F(Services, OcsdFillsARecordForItsSensorAndPublishesEachReading)
{
    fit_sensor(50);
    with_bus([] {
        announce_table();
        EXPECT_EQ(register_chip("top", SENSOR_EMC_1053_INTERNAL, 1, SENSOR_OCSD | SENSOR_PREF), 0);
        EXPECT_EQ(register_chip("bottom", SENSOR_EMC_1053_EXTERNAL_1, 2, SENSOR_BASE), 1);
        // The result is 0 without a table as well, so the running flags below are what tells that
        // the services started.
        EXPECT_EQ(ocsd_initiate_sampling(), 0u);
        EXPECT_TRUE(service_meta[SERVICE_OCSD].running);
        EXPECT_TRUE(service_meta[SERVICE_TEMPERATURE_MONITORING].running);

        // Location 2 has no OCSD sensor: one record, for location 1, the off-board sensor.
        const ocsd_sensor_record& record = host.record(0);
        EXPECT_EQ(record.type, OCSD_TYPE_THERMAL);
        EXPECT_EQ(record.location, OCSD_OFFBOARD_SENSOR);
        EXPECT_EQ(record.caution_threshold, 78u);
        EXPECT_EQ(record.max_continuous, 68u);
        EXPECT_EQ(record.status, 0x000B);
        // The chip reads 50, but the record is made with a reading of 0 and no update counted; the
        // first value published brings the count to 1.
        EXPECT_EQ(record.reading, 0u);
        EXPECT_EQ(host.sum(0), 0u);
        EXPECT_EQ(host.record(1).location, 0u);

        // Both sensors are watched, each every 10 s; only the first publishes.
        EXPECT_EQ(temperature_monitoring.count, 2u);
        // The 1000 ticks of CHIP's poll interval are shared between two sensors: 1000 / 2 = 500
        // between visits. A tick is 10 ms.
        EXPECT_EQ(temp_monitoring_service_api.interval, 500u);
        ocsd_record_handle* handle = temperature_monitoring.sensor[0].ocsd_record;
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->index, 0u);
        EXPECT_EQ(temperature_monitoring.sensor[1].ocsd_record, nullptr);

        ocsd_set_sensor_value(handle, 51, false);
        EXPECT_EQ(host.record(0).reading, 51u);
        EXPECT_EQ(host.record(0).update_count, 1u);
        EXPECT_EQ(host.sum(0), 0u);
        // The last argument marks a failed reading. It adds the bit 0x4 to the status, 0x000B to
        // 0x000F, and still counts as an update, so the checksum has to follow.
        ocsd_set_sensor_value(handle, 0, true);
        EXPECT_EQ(host.record(0).status, 0x000F);
        EXPECT_EQ(host.record(0).update_count, 2u);
        EXPECT_EQ(host.sum(0), 0u);

        // While OCSD is stopped, nothing reaches the host.
        EXPECT_EQ(service_stop(SERVICE_OCSD), 1u);
        ocsd_set_sensor_value(handle, 60, false);
        EXPECT_EQ(host.record(0).update_count, 2u);

        // The records are numbered 0 to 2, so 3 is the first index outside the table.
        handle->index = 3;
        EXPECT_EQ(services_stop_all(0), 0u);
        // OCSD has to run again here, because while stopped it drops the value and the bad index
        // would go unreported. The mask of 0 in the line above stopped no service.
        service_start(SERVICE_OCSD, nullptr, 0);
        ocsd_set_sensor_value(handle, 60, false);
    });
    EXPECT_THAT(kernel_log(), HasSubstr("Monitoring sensor top:emc_1053_int:0"));
    EXPECT_THAT(kernel_log(), HasSubstr("Monitoring sensor bottom:emc_1053_ext1:1"));
    EXPECT_THAT(kernel_log(), HasSubstr("Invalid OCSD index 3"));
}

TEST_F(Services, OcsdKeepsARecordOfItsOwnAndFindsNoRoomInAFullTable)
{
    fit_sensor(50);
    with_bus([] {
        register_chip("top", SENSOR_EMC_1053_INTERNAL, 1, SENSOR_OCSD);
        // A record that the firmware made before a restart is kept as it is.
        host.table().bus = 3;
        // Placed last on purpose: a search that simply took the first free record would choose 0
        // and leave two records for one sensor.
        ocsd_sensor_record& kept = host.table().sensor[2];
        kept.type = OCSD_TYPE_THERMAL;
        kept.location = OCSD_OFFBOARD_SENSOR;
        kept.status = 0x000B;
        kept.update_count = 7;
        // Computed after the other fields, which it covers, and before ocsd_init() sees the table.
        kept.checksum = ocsd_record_checksum(host.table(), kept);
        ocsd_init(host.bytes.data(), 10);
        ocsd_start(nullptr);
        EXPECT_EQ(host.record(0).location, 0u);
        EXPECT_EQ(host.record(2).update_count, 7u);
        EXPECT_EQ(ocsd_alloc_idx(1)->index, 2u);

        // A location other than 0 is enough to make a record taken. With all of them held by
        // another sensor the allocation gives null, and the records must not be overwritten.
        host.bytes.fill(0);
        for (u32 index = 0; index < OCSD_RECORD_COUNT; index++)
            host.table().sensor[index].location = OCSD_LOCAL_AMBIENT;
        ocsd_init(host.bytes.data(), 10);
        ocsd_start(nullptr);
        EXPECT_EQ(ocsd_alloc_idx(1), nullptr);
        EXPECT_EQ(host.record(0).location, OCSD_LOCAL_AMBIENT);
    });
    EXPECT_THAT(kernel_log(), HasSubstr("No room to add sensor 1 to OCSD table"));
}

TEST_F(Services, ATemperatureOverItsLimitIsLoggedOnce)
{
    fit_sensor(80);
    with_bus([] {
        announce_table();
        register_chip("top", SENSOR_EMC_1053_INTERNAL, 1, SENSOR_OCSD);
        const u32 events = total_events_logged;
        // Starting the service takes a first reading at once. 80 is over the failure limit of 78,
        // so the event is there before any interval has passed.
        ocsd_initiate_sampling();
        EXPECT_EQ(total_events_logged, events + 1);
        monitored_sensor& watched = temperature_monitoring.sensor[0];
        EXPECT_EQ(watched.state, TEMPERATURE_FAILURE);
        // Further readings in the same state change nothing.
        for (u32 reading : {80u, 85u, 79u, 82u})
            EXPECT_FALSE(temperature_take_reading(watched, temperature_state_of(0, reading), reading));
        EXPECT_EQ(total_events_logged, events + 1);
    });
    const std::string line = "top:emc_1053_int:0 exceeding maximum operating limits (temp=80C, limit=68C/78C/88C)";
    const std::string& log = kernel_log();
    ASSERT_THAT(log, HasSubstr(line));
    // The first and the last occurrence are at the same place, so the line is in the log exactly
    // once.
    EXPECT_EQ(log.find(line), log.rfind(line));
}

// From a sensor that has read 40 for a while, in the normal state, with its warning at 42 and its failure at 60.
struct Readings {
    std::vector<u32> readings;
    u32 change_at; // the reading that changes the state, counted from 1; 0 for none
    u32 final_state;
};

TEST_F(Services, AJumpChangesTheStateAtOnceAndASmallStepOnlyOnceItHolds)
{
    fit_sensor(40);
    // From 40, a reading of 44 is a jump and counts at once, while 42 has to hold for six readings
    // in a row. The 40 in the fourth story starts the count again: three readings, then six, give
    // the change at the ninth. The 82 is beyond the dead limit of 70 too, yet the state is still
    // TEMPERATURE_FAILURE.
    const std::vector<Readings> cases = {
        {{44}, 1, TEMPERATURE_WARNING},
        {{42, 42, 42, 42, 42, 42}, 6, TEMPERATURE_WARNING},
        {{42, 42, 42, 42, 42}, 0, TEMPERATURE_NORMAL},
        {{42, 42, 40, 42, 42, 42, 42, 42, 42}, 9, TEMPERATURE_WARNING},
        {{44, 40}, 1, TEMPERATURE_NORMAL}, // and a jump back at once
        {{44, 41, 41, 41, 41, 41, 41}, 1, TEMPERATURE_NORMAL},
        {{82}, 1, TEMPERATURE_FAILURE},
    };
    with_bus([&] {
        sensor_register("top", SENSOR_EMC_1053_INTERNAL, CHIP, 1, SENSOR_BASE, {70, 65, 60, 42, 50});
        for (const Readings& story : cases) {
            // Made anew for each story, so no count carries over. The five stable readings belong
            // to the value 40 and must not help a new value along.
            monitored_sensor sensor = {.state = TEMPERATURE_NORMAL, .last_reading = 40, .stable_count = 5};
            u32 changed_at = 0;
            for (u32 i = 0; i < story.readings.size(); i++) {
                const u32 reading = story.readings[i];
                const u32 state = temperature_state_of(0, reading);
                // The state of a reading by itself is only a proposal; this call decides whether
                // it takes effect, and the test then stores it as the new state.
                if (temperature_take_reading(sensor, state, reading)) {
                    sensor.state = state;
                    // Keeps the first change and ignores later ones, so the way back in {44, 40}
                    // shows in the final state only.
                    changed_at = changed_at == 0 ? i + 1 : changed_at;
                }
            }
            EXPECT_EQ(changed_at, story.change_at) << testing::PrintToString(story.readings);
            EXPECT_EQ(sensor.state, story.final_state) << testing::PrintToString(story.readings);
        }
    });
}

TEST_F(Services, AFlushStopsOcsdAndTheUpdateRestartsItAMinuteLater)
{
    fit_sensor(40);
    with_bus([] {
        announce_table();
        register_chip("top", SENSOR_EMC_1053_INTERNAL, 1, SENSOR_OCSD);
        ocsd_initiate_sampling();
        // Gives a mask with a bit for each service that was stopped, which services_restart()
        // takes to bring back just those. Temperature monitoring does not stop on a flush and runs
        // on.
        const u32 stopped = services_stop_all(SERVICE_STOP_ON_FLUSH);
        EXPECT_EQ(stopped, 1u << SERVICE_OCSD);
        EXPECT_TRUE(service_meta[SERVICE_TEMPERATURE_MONITORING].running);
        services_restart(stopped, 60000);
        const u32 asked = service_meta[SERVICE_OCSD].restart_request_time;
        // The delay is given in milliseconds and kept in ticks: 60000 / 10 = 6000.
        EXPECT_EQ(service_meta[SERVICE_OCSD].restart_delay, 6000u);

        services_update(OS_time_get());
        EXPECT_FALSE(services_update_needed());
        // The delay must be exceeded, not just reached: at 6000 ticks OCSD is still stopped, at
        // 6001 it starts.
        services_update(asked + 6000);
        EXPECT_FALSE(service_meta[SERVICE_OCSD].running);
        services_update(asked + 6001);
        EXPECT_TRUE(service_meta[SERVICE_OCSD].running);
        EXPECT_FALSE(service_meta[SERVICE_OCSD].restart_pending);
        EXPECT_EQ(service_stop(SERVICE_COUNT), 0u);
    });
    EXPECT_THAT(kernel_log(), HasSubstr("Stopping OCSD"));
    EXPECT_THAT(kernel_log(), HasSubstr("Restarting OCSD"));
    EXPECT_THAT(kernel_log(), HasSubstr("Attempting to stop unsupported service 3"));
}

TEST_F(Services, TheConsoleShowsStopsRestartsAndDisablesServicesInNvram)
{
    fit_sensor(40);
    with_bus([] {
        services_init();
        EXPECT_EQ(run("services restart 0"), "The service never started so start parameters are unavailable\n");
        EXPECT_EQ(run("services disable 0"), "");
        // Service 0 is bit 0 of the mask. The command changes both the device and the copy in
        // memory, and the two must agree.
        EXPECT_EQ(bus.device[I2C_LOCAL_NVRAM][1224], 0x1);
        EXPECT_EQ(local_nvram_contents.service_disable_mask, 0x1u);

        announce_table();
        // This starts temperature monitoring but skips OCSD, which is disabled. The skipped start
        // still leaves its parameters behind, so the restart further down works where the first
        // one was refused.
        ocsd_initiate_sampling();
        EXPECT_EQ(run("services show"), "0) OCSD -- Stopped (NVRAM Disable)\n1) Temperature Monitoring -- Running \n");
        EXPECT_EQ(run("services restart 0"), "Skipping restart of service 0 OCSD, disabled in nvram\n");
        // Enabling clears the bit and no more; the service stays stopped until it is restarted.
        EXPECT_EQ(run("services enable 0"), "");
        EXPECT_EQ(bus.device[I2C_LOCAL_NVRAM][1224], 0x0);
        EXPECT_EQ(run("services restart 0"), "Restarting OCSD\n");
        EXPECT_EQ(run("services status 0"), "OCSD is Running\n" + printed_by(ocsd_print_status));
        EXPECT_THAT(run("services status 0"), HasSubstr("  version = 0x1\n    bus          = 3\n"));
        EXPECT_EQ(run("services stop 1"), "");
        EXPECT_FALSE(service_meta[SERVICE_TEMPERATURE_MONITORING].running);

        // An index without a service is reported and then answered with the whole list.
        EXPECT_EQ(run("services status 2"),
                  "Unsupported service index 2\n0) OCSD -- Running \n1) Temperature Monitoring -- Stopped \n");
        EXPECT_EQ(run("services restart"), "Invalid usage: restart requires 1 args\n");
        EXPECT_EQ(run("services frobnicate"), "services frobnicate Commands:\n");
        EXPECT_EQ(run("services frobnicate now"), "Unrecognized command now\nservices frobnicate Commands:\n");

        bus.device[I2C_LOCAL_NVRAM].clear(); // the device no longer takes writes
        EXPECT_EQ(run("services disable 1"), "ERROR: Persistant service update\n");
    });
    EXPECT_THAT(kernel_log(), HasSubstr("Skipping start of service 0 OCSD, disabled in nvram"));
}

TEST_F(Services, WithoutATableOcsdSaysSoAndNoServiceStarts)
{
    with_bus([] {
        EXPECT_EQ(ocsd_initiate_sampling(), 0u);
        EXPECT_FALSE(service_meta[SERVICE_OCSD].running);
        EXPECT_FALSE(service_meta[SERVICE_TEMPERATURE_MONITORING].running);
        EXPECT_EQ(printed_by(ocsd_print_status), "No OCSD table was located in host memory\n");
    });
}

// The cache module's PIC, with the capacitor attached and charged, and its SPD bytes.
void fit_module(u8 grade, u8 capacitor_temperature)
{
    bus.device[I2C_SPD].assign(256, 0);
    bus.device[I2C_SPD][SPD_GRADE] = grade;
    // Replaces all the registers, so a later call also brings back a PIC that a test had erased.
    // The status holds PIC_CHARGED alone, and PIC_DISCONNECTED is clear.
    bus.device[I2C_FBWC_REGISTERS].assign(PIC_REGISTER_COUNT, 0);
    bus.device[I2C_FBWC_REGISTERS][PIC_STATUS_3] = PIC_CHARGED;
    bus.device[I2C_FBWC_REGISTERS][PIC_TEMPERATURE] = capacitor_temperature;
}

// The order is that of the sensor_thresholds initialisers, so a row can be compared with such a
// list directly.
std::vector<u32> limits_of(u32 row)
{
    return {sensor_dead_threshold(row), sensor_caution_threshold(row), sensor_failure_message_threshold(row),
            sensor_warning_message_threshold(row), sensor_max_continuous(row)};
}

TEST_F(Services, AnExtendedTemperatureModuleRegistersItsSensorsOnceWithLimitsTenDegreesHigher)
{
    fit_sensor(40);
    fit_module(SPD_GRADE_EXTENDED_TEMPERATURE, 31);
    with_bus([] {
        cache_module_start(1, 2); // before the module is known: nothing to start
        EXPECT_EQ(sensor_count, 0u);
        cache_module_init(0);
        EXPECT_EQ(cache_module_grade(), 1u);
        cache_module_start(1, 2);
        // A second start must add nothing: the count stays at three, not six.
        cache_module_start(1, 2);
        ASSERT_EQ(sensor_count, 3u);

        EXPECT_STREQ(sensor_name(0), "CM - NAND side (top):emc_1053_i");
        EXPECT_EQ(sensor_flags(0), SENSOR_OCSD | SENSOR_PREF);
        // LIMITS with 10 added to each: 88 becomes 98, and 68 becomes 78.
        EXPECT_EQ(limits_of(0), (std::vector<u32>{98, 88, 88, 83, 78}));
        EXPECT_STREQ(sensor_name(1), "CM - Component Side (bottom):em");
        EXPECT_EQ(sensor_flags(1), 0u);
        EXPECT_EQ(sensor_loc(1), 2u);
        EXPECT_EQ(limits_of(1), (std::vector<u32>{98, 88, 88, 83, 78}));
        // The capacitor's limits do not follow the module's grade.
        EXPECT_STREQ(sensor_name(2), "Capacitor:vn_scap_temp:2");
        EXPECT_EQ(sensor_loc(2), 1u);
        EXPECT_EQ(sensor_flags(2), SENSOR_OCSD | SENSOR_PREF);
        EXPECT_EQ(limits_of(2), (std::vector<u32>{70, 65, 65, 55, 50}));
        u32 reading = 0;
        EXPECT_EQ(sensor_read(2, reading), 0);
        EXPECT_EQ(reading, 31u);
    });
}

TEST_F(Services, TheCapacitorsSensorIsThereOnlyWithTheCapacitorAttachedAndAReading)
{
    fit_module(0, 30);
    with_bus([] {
        cache_module_init(0);
        EXPECT_EQ(cache_module_grade(), 0u);
        EXPECT_EQ(cache_module_scap_temp_present(), 1u);
        // These three values mean that there is no temperature, not that there is no capacitor,
        // which is still reported as present.
        for (u8 none : {0, 254, 255}) {
            bus.device[I2C_FBWC_REGISTERS][PIC_TEMPERATURE] = none;
            EXPECT_EQ(cache_module_scap_temp_present(), 0u) << int{none};
            EXPECT_EQ(vn_cap_present(), 1u);
        }
        // A valid temperature is put back first, so that the disconnection alone can be the cause
        // of what follows.
        bus.device[I2C_FBWC_REGISTERS][PIC_TEMPERATURE] = 30;
        bus.device[I2C_FBWC_REGISTERS][PIC_STATUS_3] = PIC_DISCONNECTED;
        EXPECT_EQ(vn_cap_present(), 0u);
        EXPECT_EQ(cache_module_scap_temp_present(), 0u);

        // A PIC that does not answer is asked three times.
        bus.device.erase(I2C_FBWC_REGISTERS);
        bus.reads.clear();
        u8 value = 0;
        EXPECT_EQ(vorn_read_reg(PIC_STATUS_3, &value, 1), PIC_ACCESS_FAILED);
        // A write adds nothing to the count of reads, so the three below all come from the failed
        // read above.
        EXPECT_EQ(vorn_write_reg(PIC_CLEAR_ERRORS, &value, 1), PIC_ACCESS_FAILED);
        EXPECT_EQ(bus.reads[I2C_FBWC_REGISTERS], 3u);
        EXPECT_EQ(vn_cap_present(), 0u);
        const std::string history = printed_by([] { vn_scap_temp_api.print_config(sensor_device{}); });
        EXPECT_THAT(history, HasSubstr("One or more supercap register reads failed\nSupercap temperature history\n"
                                       "  Supercap over temp       = 0\n"));
        EXPECT_THAT(history, HasSubstr("  Average in past 3 years  = 0\n"));

        // Nor is it asked at all while a failed update of its firmware has left it unusable.
        fit_module(0, 30);
        // The error flag alone does not block access: further down it is still set, and with the
        // other state the PIC is asked and answers.
        fbwc_flash_data.fbwc_error = 1;
        fbwc_flash_data.pic_state = FBWC_PIC_IN_BOOTLOADER;
        bus.reads.clear();
        EXPECT_EQ(vorn_read_reg(PIC_STATUS_3, &value, 1), PIC_ACCESS_FAILED);
        EXPECT_EQ(bus.reads[I2C_FBWC_REGISTERS], 0u);
        fbwc_flash_data.pic_state = FBWC_PIC_NOT_RESPONDING;
        EXPECT_EQ(vorn_read_reg(PIC_STATUS_3, &value, 1), 0u);
        EXPECT_EQ(value, PIC_CHARGED);
    });
}

TEST_F(Services, TheCapacitorsHistoryIsPrintedFromItsRegisters)
{
    fit_module(0, 30);
    // Six registers in a row get six different values, 10 to 15, so a line printed from the wrong
    // register shows up in the text.
    for (u8 i = 0; i < 6; i++)
        bus.device[I2C_FBWC_REGISTERS][PIC_OVER_TEMPERATURE_COUNT + i] = static_cast<u8>(10 + i);
    with_bus([] {
        const std::string history = printed_by([] { vn_scap_temp_api.print_config(sensor_device{}); });
        EXPECT_EQ(history, "Supercap temperature history\n"
                           "  Supercap over temp       = 10\n"
                           "  Peak temperature         = 11\n"
                           "  Average in past day      = 12\n"
                           "  Average in past week     = 13\n"
                           "  Average in past year     = 14\n"
                           "  Average in past 3 years  = 15\n");
    });
}

} // namespace
} // namespace test
