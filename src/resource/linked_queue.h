// A first-in, first-out queue of records that carry their own link. It allocates nothing and locks nothing.
#pragma once

#include "os/atomic.h"

template <typename Record, Record* Record::*Link>
struct linked_queue {
    Record* head; // written whole, so that `empty_unlocked` may look at it without the queue's lock
    Record* tail;

    bool empty() const { return head == nullptr; }

    // Without the lock that guards the queue: a record queued a moment ago may not be seen yet. For a look that saves
    // taking the lock when there is nothing to take.
    bool empty_unlocked() const { return read_unlocked(head) == nullptr; }

    void push_back(Record& record)
    {
        record.*Link = nullptr;
        if (empty())
            write_unlocked(head, &record);
        else
            tail->*Link = &record;
        tail = &record;
    }

    void push_front(Record& record)
    {
        if (empty())
            tail = &record;
        record.*Link = head;
        write_unlocked(head, &record);
    }

    // Null when the queue is empty.
    Record* pop_front() { return empty() ? nullptr : &remove_after(nullptr); }

    // Takes out the record that follows `previous`, or the first one for null. There must be one.
    Record& remove_after(Record* previous)
    {
        Record& record = previous == nullptr ? *head : *(previous->*Link);
        Record* const next = record.*Link;
        if (previous == nullptr)
            write_unlocked(head, next);
        else
            previous->*Link = next;
        if (next == nullptr)
            tail = previous;
        record.*Link = nullptr;
        return record;
    }
};
