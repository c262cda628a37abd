// The flash and diagnostic tools' ioctls on the SAS board, as the tools see them: the controller's information, an
// adapter message carried to the adapter and its reply, messages that the firmware refuses to carry, a request that
// sends nothing, a diagnostic buffer registered and queried, diagnostic requests that the firmware refuses, and
// records whose sizes do not add up, which are refused before anything is taken or sent.
#include "build_settings.h"
#include "sim/kernel/user_memory.h"
#include "tests/support/volume_machine.h"
#include "wire/adapter_ioctl.h"
#include "wire/adapter_passthrough.h"
#include "wire/mpi.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

constexpr const char* DEVICE = ADAPTER_TOOLS_DEVICE;
constexpr u8 UNTOUCHED = 0xEE;

class AdapterIoctl : public test::VolumeMachineTest {
protected:
    AdapterIoctl() : VolumeMachineTest({}, sim::Board::Sas) {}

    void SetUp() override
    {
        machine_.insert(0, "d0", {.blocks = 0x20000, .interface = sim::DiskInterface::Sas});
        ASSERT_DONE(machine_.on());
    }

    void TearDown() override
    {
        EXPECT_DONE(machine_.off());
        VolumeMachineTest::TearDown();
    }

    int ioctl(u32 number, std::span<u8> record, sim::Caller caller = sim::Caller::Native)
    {
        int result = 0;
        EXPECT_DONE(machine_.run([&] {
            const sim::UserMapping lent(record);
            result = machine_.kernel().files().ioctl(DEVICE, number, lent.address(), caller);
        }));
        return result;
    }

    // A diagnostic request: the header, then the body of the request, which is the request without its first eight
    // bytes.
    int diag(u32 number, const void* request, u32 body)
    {
        std::vector<u8> record(sizeof(adapter_ioctl_header) + body);
        reinterpret_cast<adapter_ioctl_header*>(record.data())->max_data_size = static_cast<u32>(record.size());
        std::memcpy(record.data() + sizeof(adapter_ioctl_header), static_cast<const u8*>(request) + 8, body);
        return ioctl(number, record);
    }
    int registration(u8 kind, u32 id)
    {
        fw_diag_register_request request{};
        request.buffer_type = kind;
        request.requested_buffer_size = 0x1000;
        request.unique_id = id;
        return diag(ADAPTER_IOCTL_DIAG_REGISTER, &request, DIAG_REGISTER_BODY);
    }
    int by_id(u32 number, u32 id)
    {
        fw_diag_id_request request{};
        request.unique_id = id;
        return diag(number, &request, DIAG_RELEASE_BODY);
    }
};

// An MPT command record of the native form with its frame behind it.
struct CommandRecord {
    explicit CommandRecord(std::vector<u32> frame_words)
        : bytes(offsetof(adapter_command, frame) + 4 * frame_words.size())
    {
        command().header.max_data_size = static_cast<u32>(bytes.size());
        command().frame_dwords = static_cast<u32>(frame_words.size());
        std::memcpy(bytes.data() + offsetof(adapter_command, frame), frame_words.data(), 4 * frame_words.size());
    }
    adapter_command& command() { return *reinterpret_cast<adapter_command*>(bytes.data()); }

    std::vector<u8> bytes;
};

u32 ioc_facts_word()
{
    return u32{MPI_FUNCTION_IOC_FACTS} << 24;
}

TEST_F(AdapterIoctl, InformationIsCutToTheRecordAndOnlyForAdapterZero)
{
    std::vector<u8> record(sizeof(adapter_info), UNTOUCHED);
    auto& info = *reinterpret_cast<adapter_info*>(record.data());
    info.header = {.ioc_number = 0, .port_number = 0, .max_data_size = 40};
    ASSERT_EQ(ioctl(ADAPTER_IOCTL_INFO, record), 0);
    EXPECT_EQ(info.adapter_type, ADAPTER_TYPE_SAS);
    EXPECT_EQ(info.pci_device, 0x0045u);
    EXPECT_EQ(info.subsystem_device, 0x0045u);
    EXPECT_EQ(info.header.max_data_size, 40u);
    for (size_t i = 40; i < record.size(); i++)
        ASSERT_EQ(record[i], UNTOUCHED) << "byte " << i;

    info.header = {.ioc_number = 0, .port_number = 0, .max_data_size = sizeof(adapter_info)};
    ASSERT_EQ(ioctl(ADAPTER_IOCTL_INFO, record), 0);
    EXPECT_EQ(std::string(info.driver_version),
              std::string(BUILD_DRIVER_VERSION) + "-" + std::to_string(BUILD_DRIVER_NUMBER));
    EXPECT_EQ(info.subsystem_vendor, u32{BUILD_PCI_VENDOR_ID});

    info.header.ioc_number = 1;
    EXPECT_EQ(ioctl(ADAPTER_IOCTL_INFO, record), -ERR_NOTTY);
}

// Sizes that would wrap or outgrow what a pass-through carries are refused; nothing reaches the adapter.
TEST_F(AdapterIoctl, RecordsWhoseSizesDoNotAddUpAreRefused)
{
    struct row {
        const char* what;
        u32 data_in, data_out, frame_dwords;
    };
    const row rows[] = {
        {"data to the adapter that wraps the sum", 0, 0xFFFFFFF8, 3},
        {"data to the adapter beyond the pieces", 0, 32 * 128000, 3},
        {"data from the adapter beyond the pieces", 32 * 128000, 0, 3},
        {"a frame that runs into the data from the adapter", 64, 0, 31},
    };
    for (const row& r : rows) {
        CommandRecord record(std::vector<u32>(r.frame_dwords, ioc_facts_word()));
        std::vector<u8> reply(64, UNTOUCHED);
        std::vector<u8> data(64, UNTOUCHED);
        int result = 0;
        ASSERT_DONE(machine_.run([&] {
            const sim::UserMapping reply_lent{std::span(reply)};
            const sim::UserMapping data_lent{std::span(data)};
            adapter_command& command = record.command();
            command.reply_buffer = reply_lent.address();
            command.reply_size = 64;
            command.data_in_buffer = data_lent.address();
            command.data_in_size = r.data_in;
            command.data_out_buffer = data_lent.address();
            command.data_out_size = r.data_out;
            const sim::UserMapping lent{std::span(record.bytes)};
            result = machine_.kernel().files().ioctl(DEVICE, ADAPTER_IOCTL_COMMAND, lent.address());
        }));
        EXPECT_EQ(result, -ERR_INVAL) << r.what;
        EXPECT_EQ(reply, std::vector<u8>(64, UNTOUCHED)) << r.what;
    }

    std::vector<u8> diag(sizeof(adapter_ioctl_header) + DIAG_QUERY_BODY);
    for (const u32 size : {8u, 0xFFFFFFFFu}) {
        reinterpret_cast<adapter_ioctl_header*>(diag.data())->max_data_size = size;
        EXPECT_EQ(ioctl(ADAPTER_IOCTL_DIAG_QUERY, diag), -ERR_INVAL) << size;
    }

    std::vector<u8> narrow(sizeof(adapter_command_32));
    auto& command_32 = *reinterpret_cast<adapter_command_32*>(narrow.data());
    command_32.header.max_data_size = sizeof(adapter_command_32);
    command_32.frame_dwords = 0x40000001;
    EXPECT_EQ(ioctl(ADAPTER_IOCTL_COMMAND_32, narrow, sim::Caller::Compat), -ERR_INVAL);

    std::vector<u8> unknown(sizeof(adapter_ioctl_header));
    reinterpret_cast<adapter_ioctl_header*>(unknown.data())->max_data_size = 12;
    EXPECT_EQ(ioctl(0xC0104C77, unknown), -ERR_NOTTY);
    EXPECT_THAT(machine_.log(), testing::HasSubstr("unknown ioctl 0xc0104c77"));
}

// IOC_FACTS goes to the adapter, whose reply comes back at the start of the buffer; what the reply does not cover is
// zero, not what the driver's memory held before.
TEST_F(AdapterIoctl, AnAdapterMessageBringsBackTheAdaptersReply)
{
    for (const sim::Caller caller : {sim::Caller::Native, sim::Caller::Compat}) {
        std::vector<u8> reply(200, UNTOUCHED);
        int result = 0;
        ASSERT_DONE(machine_.run([&] {
            const sim::UserMapping reply_lent{std::span(reply)};
            if (caller == sim::Caller::Native) {
                CommandRecord record({ioc_facts_word(), 0, 0});
                record.command().reply_buffer = reply_lent.address();
                record.command().reply_size = 200;
                const sim::UserMapping lent{std::span(record.bytes)};
                result = machine_.kernel().files().ioctl(DEVICE, ADAPTER_IOCTL_COMMAND, lent.address());
            } else {
                std::vector<u8> narrow(offsetof(adapter_command_32, frame) + 12);
                auto& command = *reinterpret_cast<adapter_command_32*>(narrow.data());
                command.header.max_data_size = static_cast<u32>(narrow.size());
                command.reply_buffer = static_cast<u32>(reply_lent.address());
                command.reply_size = 200;
                command.frame_dwords = 3;
                const u32 word = ioc_facts_word();
                std::memcpy(narrow.data() + offsetof(adapter_command_32, frame), &word, 4);
                const sim::UserMapping lent{std::span(narrow)};
                result = machine_.kernel().files().ioctl(DEVICE, ADAPTER_IOCTL_COMMAND_32, lent.address(),
                                                         sim::Caller::Compat);
            }
        }));
        ASSERT_EQ(result, 0);
        const auto& facts = *reinterpret_cast<const mpi_ioc_facts_reply*>(reply.data());
        EXPECT_EQ(facts.function, MPI_FUNCTION_IOC_FACTS);
        EXPECT_EQ(facts.ioc_status, 0);
        EXPECT_EQ(facts.msg_length, sizeof(mpi_ioc_facts_reply) / 4);
        EXPECT_EQ(facts.reply_frame_size, 128 / 4);
        // The buffer is 136 bytes: the reply, then zeros; the caller's bytes beyond it stay as they were.
        for (size_t i = sizeof(mpi_ioc_facts_reply); i < 136; i++)
            ASSERT_EQ(reply[i], 0) << "byte " << i;
        for (size_t i = 136; i < reply.size(); i++)
            ASSERT_EQ(reply[i], UNTOUCHED) << "byte " << i;
    }
}

// With no adapter named, the command sends nothing: the data area and the head of the buffer come back as built.
TEST_F(AdapterIoctl, ACommandForNoAdapterSendsNothing)
{
    std::vector<u8> out(16);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<u8>(0x30 + i);
    std::vector<u8> in(16, UNTOUCHED);
    std::vector<u8> reply(32, UNTOUCHED);
    CommandRecord record({ioc_facts_word(), 0x11111111, 0x22222222});
    ASSERT_DONE(machine_.run([&] {
        const sim::UserMapping out_lent{std::span(out)};
        const sim::UserMapping in_lent{std::span(in)};
        const sim::UserMapping reply_lent{std::span(reply)};
        adapter_command& command = record.command();
        command.header.ioc_number = ADAPTER_IOC_NONE;
        command.data_out_buffer = out_lent.address();
        command.data_out_size = 16;
        command.data_in_buffer = in_lent.address();
        command.data_in_size = 16;
        command.reply_buffer = reply_lent.address();
        command.reply_size = 32;
        const sim::UserMapping lent{std::span(record.bytes)};
        EXPECT_EQ(machine_.kernel().files().ioctl(DEVICE, ADAPTER_IOCTL_COMMAND, lent.address()), 0);
    }));
    EXPECT_EQ(in, out);
    const auto& head = *reinterpret_cast<const adapter_passthrough_header*>(reply.data());
    EXPECT_EQ(head.flags, PASSTHRU_DATA_TO_ADAPTER);
    EXPECT_EQ(head.message_dwords, 3);
    EXPECT_EQ(head.data_length, 16u);
    u32 frame[3];
    std::memcpy(frame, reply.data() + 8, sizeof(frame));
    EXPECT_EQ(frame[0], ioc_facts_word());
    EXPECT_EQ(frame[2], 0x22222222u);
    EXPECT_EQ(std::vector<u8>(reply.begin() + 20, reply.end()), std::vector<u8>(out.begin(), out.begin() + 12));
}

// An image larger than one piece of the pass-through goes to the adapter whole, and comes back whole.
TEST_F(AdapterIoctl, AFirmwareImageOfManyPiecesGoesToTheAdapterWhole)
{
    constexpr u32 SIZE = 300000; // three pieces of the pass-through
    constexpr u8 IMAGE = 1;
    std::vector<u8> image(SIZE);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<u8>(i * 13 + i / 997);
    auto transfer = [&](u8 function, std::vector<u8>& data) {
        std::vector<u32> frame(7, 0);
        frame[0] = u32{function} << 24 | IMAGE;
        frame[3] = SIZE; // the whole image
        frame[6] = SIZE; // this segment, from offset 0
        CommandRecord record(frame);
        std::vector<u8> reply(64, UNTOUCHED);
        int result = 0;
        EXPECT_DONE(machine_.run([&] {
            const sim::UserMapping data_lent{std::span(data)};
            const sim::UserMapping reply_lent{std::span(reply)};
            adapter_command& command = record.command();
            command.reply_buffer = reply_lent.address();
            command.reply_size = 64;
            if (function == MPI_FUNCTION_FW_DOWNLOAD) {
                command.data_out_buffer = data_lent.address();
                command.data_out_size = SIZE;
            } else {
                command.data_in_buffer = data_lent.address();
                command.data_in_size = SIZE;
            }
            const sim::UserMapping lent{std::span(record.bytes)};
            result = machine_.kernel().files().ioctl(DEVICE, ADAPTER_IOCTL_COMMAND, lent.address());
        }));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(reply[3], function);
        EXPECT_EQ(reinterpret_cast<const mpi_default_reply*>(reply.data())->ioc_status, 0);
    };
    transfer(MPI_FUNCTION_FW_DOWNLOAD, image);
    EXPECT_TRUE(machine_.sas_nvram().images[IMAGE] == image) << "the adapter holds the image whole";
    std::vector<u8> back(SIZE, UNTOUCHED);
    transfer(MPI_FUNCTION_FW_UPLOAD, back);
    EXPECT_TRUE(back == image);
}

// A message that the firmware refuses to carry to the adapter never gets a reply, so the ioctl says so itself; the
// messages that it carries still answer 0, also after a refusal.
TEST_F(AdapterIoctl, AMessageTheFirmwareRefusesIsAnError)
{
    struct row {
        const char* what;
        u8 function;
        u32 frame_dwords;
        u32 data_out;
        int expected;
    };
    const row rows[] = {
        {"IOC_FACTS, which it carries", MPI_FUNCTION_IOC_FACTS, 3, 0, 0},
        {"IOC_INIT, which it does not carry", MPI_FUNCTION_IOC_INIT, 6, 0, -ERR_INVAL},
        {"task management, which it does not carry", MPI_FUNCTION_SCSI_TASK_MGMT, 5, 0, -ERR_INVAL},
        {"a diagnostic post, which it does not carry", MPI_FUNCTION_DIAG_BUFFER_POST, 5, 16, -ERR_INVAL},
        {"a frame larger than the adapter's request frame", MPI_FUNCTION_IOC_FACTS, 40, 16, -ERR_INVAL},
        {"IOC_FACTS again", MPI_FUNCTION_IOC_FACTS, 3, 0, 0},
    };
    // The firmware tells its serial output why it refused.
    constexpr char REFUSAL[] = "SendAdapRequest bad DIR bits or MPI Function";
    bool refused_yet = false;
    for (const row& r : rows) {
        std::vector<u32> frame(r.frame_dwords, 0);
        frame[0] = u32{r.function} << 24;
        CommandRecord record(frame);
        std::vector<u8> reply(64, UNTOUCHED);
        std::vector<u8> out(r.data_out, 0x5A);
        int result = 1;
        ASSERT_DONE(machine_.run([&] {
            const sim::UserMapping reply_lent{std::span(reply)};
            const sim::UserMapping out_lent{std::span(out)};
            adapter_command& command = record.command();
            command.reply_buffer = reply_lent.address();
            command.reply_size = 64;
            command.data_out_buffer = out_lent.address();
            command.data_out_size = r.data_out;
            const sim::UserMapping lent{std::span(record.bytes)};
            result = machine_.kernel().files().ioctl(DEVICE, ADAPTER_IOCTL_COMMAND, lent.address());
        }));
        EXPECT_EQ(result, r.expected) << r.what;
        refused_yet = refused_yet || r.expected != 0;
        EXPECT_EQ(machine_.serial_output().find(REFUSAL) != std::string::npos, refused_yet) << r.what;
        if (r.expected == 0) {
            EXPECT_EQ(reply[3], r.function) << r.what << ": the adapter's reply";
            EXPECT_EQ(reinterpret_cast<const mpi_default_reply*>(reply.data())->ioc_status, 0) << r.what;
        }
    }
}

// A trace buffer registered through the ioctl is then found by its id, with the size that was asked for.
TEST_F(AdapterIoctl, ADiagnosticBufferIsRegisteredAndQueried)
{
    constexpr u32 ID = 0x5150;
    constexpr u32 SIZE = 0x10000;
    std::vector<u8> record(sizeof(adapter_ioctl_header) + DIAG_REGISTER_BODY);
    reinterpret_cast<adapter_ioctl_header*>(record.data())->max_data_size = static_cast<u32>(record.size());
    // The body is the register request without its first eight bytes.
    fw_diag_register_request request{};
    request.buffer_type = 0;
    request.requested_buffer_size = SIZE;
    request.unique_id = ID;
    std::memcpy(record.data() + sizeof(adapter_ioctl_header), reinterpret_cast<u8*>(&request) + 8, DIAG_REGISTER_BODY);
    ASSERT_EQ(ioctl(ADAPTER_IOCTL_DIAG_REGISTER, record), 0);

    std::vector<u8> query(sizeof(adapter_ioctl_header) + DIAG_QUERY_BODY);
    reinterpret_cast<adapter_ioctl_header*>(query.data())->max_data_size = static_cast<u32>(query.size());
    fw_diag_query_request asked{};
    asked.unique_id = ID;
    std::memcpy(query.data() + sizeof(adapter_ioctl_header), reinterpret_cast<u8*>(&asked) + 8, DIAG_QUERY_BODY);
    ASSERT_EQ(ioctl(ADAPTER_IOCTL_DIAG_QUERY, query), 0);
    fw_diag_query_request answered{};
    std::memcpy(reinterpret_cast<u8*>(&answered) + 8, query.data() + sizeof(adapter_ioctl_header), DIAG_QUERY_BODY);
    EXPECT_EQ(answered.unique_id, ID);
    EXPECT_EQ(answered.total_buffer_size, SIZE);
    EXPECT_NE(answered.application_flags & FW_DIAG_FLAG_BUFFER_VALID, 0);
}

// Diagnostic requests that the firmware refuses come back as the negated reason, though only a query's body is
// copied back; the requests that it grants still answer 0.
TEST_F(AdapterIoctl, RefusedDiagnosticRequestsReturnTheirReason)
{
    const u32 RELEASE = ADAPTER_IOCTL_DIAG_RELEASE;
    const u32 UNREGISTER = ADAPTER_IOCTL_DIAG_UNREGISTER;

    ASSERT_EQ(registration(MPI_DIAG_BUF_TYPE_TRACE, 0x71), 0);
    EXPECT_EQ(registration(MPI_DIAG_BUF_TYPE_TRACE, 0x71), -ERR_INVAL) << "an id in use";
    EXPECT_EQ(registration(MPI_DIAG_BUF_TYPE_TRACE, 0x72), -ERR_INVAL) << "a kind registered already";
    EXPECT_EQ(registration(3, 0x73), -ERR_INVAL) << "no such kind";
    EXPECT_EQ(by_id(RELEASE, 0x99), -ERR_INVAL) << "an id never registered";
    EXPECT_EQ(by_id(UNREGISTER, 0x99), -ERR_INVAL) << "an id never registered";

    EXPECT_EQ(by_id(RELEASE, 0x71), 0) << "the adapter gives the buffer back";
    EXPECT_EQ(by_id(RELEASE, 0x71), -ERR_PERM) << "released twice";
    EXPECT_EQ(by_id(UNREGISTER, 0x71), 0);
    EXPECT_EQ(by_id(UNREGISTER, 0x71), -ERR_INVAL) << "gone with its unregistering";
    EXPECT_EQ(by_id(RELEASE, 0x71), -ERR_INVAL);

    fw_diag_query_request query{};
    query.unique_id = 0x71;
    EXPECT_EQ(diag(ADAPTER_IOCTL_DIAG_QUERY, &query, DIAG_QUERY_BODY), -ERR_INVAL);
    EXPECT_EQ(registration(MPI_DIAG_BUF_TYPE_TRACE, 0x72), 0) << "the kind is free again";
}

// A buffer that the adapter refuses to take is a failed post, and the register returns that reason; the buffer, which
// the adapter never took, is unregistered at once and can be registered again.
TEST_F(AdapterIoctl, BufferThatTheAdapterRefusesIsAFailedPost)
{
    constexpr int POST_FAILED = 14; // the errno form of a failed post
    ASSERT_DONE(machine_.run([&] { machine_.sas().refuse_next(MPI_FUNCTION_DIAG_BUFFER_POST, 0x0006); }));
    EXPECT_EQ(registration(MPI_DIAG_BUF_TYPE_TRACE, 0x81), -POST_FAILED);
    EXPECT_NE(machine_.serial_output().find("PAL Shim: FW Diag Buffer Post error = 6"), std::string::npos);
    EXPECT_EQ(by_id(ADAPTER_IOCTL_DIAG_UNREGISTER, 0x81), 0);
    EXPECT_EQ(registration(MPI_DIAG_BUF_TYPE_TRACE, 0x81), 0);
}

// An adapter that gives a posted buffer back at once still answers the post: the registration ends, and the buffer
// is there to be queried, released and unregistered.
TEST_F(AdapterIoctl, BufferThatTheAdapterGivesBackAtOnceIsRegistered)
{
    ASSERT_DONE(machine_.run(
        [&] { machine_.sas().refuse_next(MPI_FUNCTION_DIAG_BUFFER_POST, MPI_IOCSTATUS_DIAGNOSTIC_RELEASED); }));
    EXPECT_EQ(registration(MPI_DIAG_BUF_TYPE_TRACE, 0x82), 0);
    EXPECT_EQ(by_id(ADAPTER_IOCTL_DIAG_UNREGISTER, 0x82), 0);
    EXPECT_EQ(registration(MPI_DIAG_BUF_TYPE_TRACE, 0x82), 0);
}

// A registration that meets an adapter fault ends with the reason that its post failed: the recovery's diagnostic
// reset lost the post. A query made while the adapter recovers, when it has no slot to give, ends once it has them
// again, and finds the buffer registered but not posted; the buffer is then unregistered and registered again.
TEST_F(AdapterIoctl, DiagnosticRequestsThatMeetAnAdapterFaultEnd)
{
    constexpr int POST_FAILED = 14; // the errno form of a failed post
    constexpr u32 ID = 0x91;
    ASSERT_DONE(machine_.run([&] { machine_.sas().fault(0x2610); }));
    EXPECT_EQ(registration(MPI_DIAG_BUF_TYPE_TRACE, ID), -POST_FAILED);

    auto query = [&] {
        std::vector<u8> record(sizeof(adapter_ioctl_header) + DIAG_QUERY_BODY);
        reinterpret_cast<adapter_ioctl_header*>(record.data())->max_data_size = static_cast<u32>(record.size());
        fw_diag_query_request asked{};
        asked.unique_id = ID;
        std::memcpy(record.data() + sizeof(adapter_ioctl_header), reinterpret_cast<u8*>(&asked) + 8, DIAG_QUERY_BODY);
        EXPECT_EQ(ioctl(ADAPTER_IOCTL_DIAG_QUERY, record), 0);
        fw_diag_query_request answered{};
        std::memcpy(reinterpret_cast<u8*>(&answered) + 8, record.data() + sizeof(adapter_ioctl_header),
                    DIAG_QUERY_BODY);
        return answered;
    };
    const fw_diag_query_request lost = query();
    EXPECT_EQ(lost.unique_id, ID);
    EXPECT_EQ(lost.application_flags, FW_DIAG_FLAG_APP_OWNED) << "registered, and not with the adapter";

    EXPECT_EQ(by_id(ADAPTER_IOCTL_DIAG_UNREGISTER, ID), 0);
    EXPECT_EQ(registration(MPI_DIAG_BUF_TYPE_TRACE, ID), 0);
    EXPECT_NE(query().application_flags & FW_DIAG_FLAG_BUFFER_VALID, 0);
}

} // namespace
