// Loading and unloading modules, and the kernel's formatter.
#include "platform/print.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Loads one small counting module into simulated kernels, then judges it by the kernel's log and
// by how the unload ends. Images come from counting_module, whose parameters decide whether the
// module leaves a thread or a timer behind. The last test leaves modules aside and holds
// vmk_Snprintf against exact text and lengths.
sim::ModuleImage counting_module(std::map<std::string, int> parameters = {})
{
    sim::ModuleImage image = sim::ModuleImage::beside_program("counting_module.so");
    image.parameters = std::move(parameters);
    return image;
}

TEST(Module, HasFreshGlobalsAfterAnUnloadAndAfterAPowerCut)
{
    for (sim::Backend backend : {sim::Backend::Fibers, sim::Backend::Threads}) {
        test::Host host(backend);
        ASSERT_DONE(host.kernel->load(counting_module()));
        ASSERT_DONE(host.kernel->unload());
        ASSERT_DONE(host.kernel->load(counting_module({{"leave_thread", 1}, {"leave_timer", 1}})));
        EXPECT_EQ(host.kernel->log().text(), "start 1/1\nstart 1/1\n");

        // Destroying the kernel without an unload plays the power cut, with the module's thread
        // and timer still alive. The new kernel on the same scheduler starts an empty log, hence
        // one line.
        host.kernel.reset();
        host.kernel = std::make_unique<sim::Kernel>(*host.scheduler);
        ASSERT_DONE(host.kernel->load(counting_module()));
        EXPECT_EQ(host.kernel->log().text(), "start 1/1\n");
        EXPECT_DONE(host.kernel->unload());
    }
}

TEST(Module, MayLeaveNoThreadAndNoTimerBehind)
{
    for (auto [parameter, words] : {std::pair{"leave_thread", "\"sleeper\""}, std::pair{"leave_timer", "a timer"}}) {
        test::Host host;
        ASSERT_DONE(host.kernel->load(counting_module({{parameter, 1}})));
        EXPECT_TRUE(test::ended_in(host.kernel->unload(), sim::Outcome::Fault, words));
    }
}

TEST(Module, ThatCannotBeLoadedIsRefused)
{
    test::Host host;
    EXPECT_THROW(host.kernel->load(counting_module({{"unknown", 1}})), std::runtime_error);
    EXPECT_THROW(host.kernel->load(sim::ModuleImage::beside_program("absent.so")), std::runtime_error);
}

template <typename... Values>
std::string formatted(const char* format, Values... values)
{
    char text[100];
    // The returned length counts the text wanted, not the text stored, so results here must stay
    // below 100 characters.
    int length = vmk_Snprintf(text, sizeof(text), format, values...);
    return {text, static_cast<size_t>(length)};
}

TEST(Formatter, FollowsPrintfButForPointers)
{
    void* pointer = reinterpret_cast<void*>(0xABCD);
    const char unterminated[] = {'a', 'b', 'c'};
    const char* volatile null_text = nullptr; // or the compiler refuses it
    EXPECT_EQ(formatted("%p %08p %2p", pointer, pointer, pointer), "000000000000abcd 0000abcd abcd");
    EXPECT_EQ(formatted("%d %u %hhx %hd %llX", -1, -1, 0x1FF, 0xFFFE, 1ULL << 40), "-1 4294967295 ff -2 10000000000");
    EXPECT_EQ(formatted("[%-4u|%04d|%0#6x|%*d]", 7, -7, 0x1F, 3, 5), "[7   |-007|0x001f|  5]");
    EXPECT_EQ(formatted("%.*s|%-3s|%c|%s|%%|%n", 3, unterminated, "x", 'y', null_text), "abc|x  |y|(null)|%|%n");

    char small[6];
    // "ab", "cdef", "gh" and "10" make 10 characters; six bytes hold five of them and the
    // terminator.
    EXPECT_EQ(vmk_Snprintf(small, sizeof(small), unchecked_format("ab%sgh%d"), "cdef", 10), 10);
    EXPECT_STREQ(small, "abcde");
}

} // namespace
