// The two pass-through ioctls. They differ only in their records: the plain one has a buffer of a single piece.
#include "qx_tav/passthru.h"

#include "platform/print.h"
#include "platform/string.h"
#include "qx_tav/controller.h"
#include "util/bits.h"
#include "wire/ioctl.h"

#include <span>

namespace {

static_assert(PASSTHRU_MAX_PIECES <= MAX_SG_ENTRIES);

struct caller_memory {
    bool is_user;

    bool read(void* to, user_address from, size_t size) const
    {
        if (is_user)
            return copy_from_user(to, from, size) == 0;
        vmk_Memcpy(to, reinterpret_cast<const void*>(from), size);
        return true;
    }

    bool write(user_address to, const void* from, size_t size) const
    {
        if (is_user)
            return copy_to_user(to, from, size) == 0;
        vmk_Memcpy(reinterpret_cast<void*>(to), from, size);
        return true;
    }
};

// The driver's copy of the caller's buffer, to the end of the scope.
class staged_buffer {
public:
    staged_buffer(caller_memory caller, user_address origin) : caller_(caller), origin_(origin) {}
    ~staged_buffer()
    {
        for (std::span<u8> piece : pieces())
            kfree(piece.data());
    }
    staged_buffer(const staged_buffer&) = delete;
    staged_buffer& operator=(const staged_buffer&) = delete;

    std::span<const std::span<u8>> pieces() const { return {pieces_, count_}; }
    // The pieces are someone else's to free now.
    void let_go() { count_ = 0; }

    // Zeroed. The size must fit PASSTHRU_MAX_PIECES.
    bool allocate(u32 size, u32 piece_size)
    {
        while (size > 0) {
            const u32 length = min(size, piece_size);
            auto* bytes = static_cast<u8*>(kzalloc(length, GFP_KERNEL));
            if (!bytes)
                return false;
            pieces_[count_++] = {bytes, length};
            size -= length;
        }
        return true;
    }

    bool copy_in() const
    {
        user_address from = origin_;
        for (std::span<u8> piece : pieces()) {
            if (!caller_.read(piece.data(), from, piece.size()))
                return false;
            from += piece.size();
        }
        return true;
    }

    bool copy_out() const
    {
        user_address to = origin_;
        for (std::span<u8> piece : pieces()) {
            if (!caller_.write(to, piece.data(), piece.size()))
                return false;
            to += piece.size();
        }
        return true;
    }

private:
    caller_memory caller_;
    user_address origin_;
    std::span<u8> pieces_[PASSTHRU_MAX_PIECES];
    u32 count_ = 0;
};

bool sends_data(const passthru_command& command)
{
    return (command.Type.direction & CISS_DIRECTION_WRITE) != 0;
}

bool receives_data(const passthru_command& command)
{
    return (command.Type.direction & CISS_DIRECTION_READ) != 0;
}

host_command* take_passthru_command(ctlr_info& h)
{
    spin_guard guard(h.lock);
    return alloc_command(h, h.passthru_pool);
}

bool map_pieces(ctlr_info& h, host_command& block, const staged_buffer& buffer)
{
    for (std::span<u8> piece : buffer.pieces()) {
        const bus_address address = dma_map_single(h.pdev, piece.data(), piece.size(), DMA_BIDIRECTIONAL);
        if (address == 0)
            return false;
        add_segment(block, piece.data(), address, static_cast<u32>(piece.size()));
    }
    return true;
}

enum class carried {
    answered,
    not_sent,
    taken_over
};

// Leaves the firmware's verdict in the command. A command that the removal took over is no longer the caller's, nor
// are the pieces of the buffer that it carries.
carried carry_out(ctlr_info& h, passthru_command& command, staged_buffer& buffer, passthru_call* call)
{
    host_command* block = take_passthru_command(h);
    if (!block) {
        printk("qxtav: Could not get cmd for ioctl\n");
        return carried::not_sent;
    }
    block->ciss.LunAddrBytes = command.lun;
    block->ciss.CDBLen = command.CDBLen;
    block->ciss.Type = command.Type;
    block->ciss.Timeout = command.Timeout;
    vmk_Memcpy(block->ciss.CDB, command.CDB, sizeof(command.CDB));

    const bool mapped = map_pieces(h, *block, buffer);
    if (mapped) {
        if (!submit_and_wait(h, *block, call)) {
            buffer.let_go();
            return carried::taken_over;
        }
        command.error = view_as<passthru_error_info>(block->errinfo);
    }
    for (u32 i = 0; i < block->ciss.SGList; i++)
        dma_unmap_single(h.pdev, block->sg[i].address, buffer.pieces()[i].size(), DMA_BIDIRECTIONAL);
    release_command(h.passthru_pool, *block);
    return mapped ? carried::answered : carried::not_sent;
}

template <typename Request>
int run_and_answer(ctlr_info& h, Request& request, staged_buffer& buffer, caller_memory caller, user_address argument,
                   passthru_call* call)
{
    const carried outcome = carry_out(h, request.command, buffer, call);
    if (outcome == carried::taken_over)
        return PASSTHRU_TAKEN_OVER;
    if (outcome == carried::not_sent)
        return -ERR_NOMEM;
    if (!caller.write(argument, &request, sizeof(request)))
        return -ERR_FAULT;
    return receives_data(request.command) && !buffer.copy_out() ? -ERR_FAULT : 0;
}

template <typename Request>
int read_request(Request& request, caller_memory caller, user_address argument)
{
    if (argument == 0)
        return -ERR_INVAL;
    if (!caller.read(&request, argument, sizeof(request)))
        return -ERR_FAULT;
    return request.buffer_size == 0 && request.command.Type.direction != CISS_DIRECTION_NONE ? -ERR_INVAL : 0;
}

} // namespace

int do_qxsrahci_passthru(ctlr_info& h, user_address argument, passthru_call* call)
{
    const caller_memory caller{.is_user = true};
    passthru_request request;
    if (const int error = read_request(request, caller, argument))
        return error;

    staged_buffer buffer(caller, request.buffer);
    if (!buffer.allocate(request.buffer_size, request.buffer_size))
        return -ERR_FAULT;
    if (sends_data(request.command) && !buffer.copy_in())
        return -ERR_FAULT;
    return run_and_answer(h, request, buffer, caller, argument, call);
}

int do_qxsrahci_big_passthru(ctlr_info& h, user_address argument, bool from_user, passthru_call* call)
{
    const caller_memory caller{.is_user = from_user};
    big_passthru_request request;
    if (const int error = read_request(request, caller, argument))
        return error;
    if (request.piece_size > PASSTHRU_PIECE_LIMIT || request.buffer_size > PASSTHRU_MAX_PIECES * request.piece_size)
        return -ERR_INVAL;

    staged_buffer buffer(caller, request.buffer);
    if (!buffer.allocate(request.buffer_size, request.piece_size)) {
        printk("Getting a null buff[sg_used]\n");
        return -ERR_NOMEM;
    }
    if (sends_data(request.command) && !buffer.copy_in())
        return -ERR_NOMEM;
    return run_and_answer(h, request, buffer, caller, argument, call);
}
