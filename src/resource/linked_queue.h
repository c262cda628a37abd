// A first-in, first-out queue of records that carry their own link. It allocates nothing and locks nothing.
#pragma once

template <typename Record, Record* Record::*Link>
struct linked_queue {
    Record* head;
    Record* tail;

    bool empty() const { return head == nullptr; }

    void push_back(Record& record)
    {
        record.*Link = nullptr;
        (empty() ? head : tail->*Link) = &record;
        tail = &record;
    }

    void push_front(Record& record)
    {
        if (empty())
            tail = &record;
        record.*Link = head;
        head = &record;
    }

    // Null when the queue is empty.
    Record* pop_front() { return empty() ? nullptr : &remove_after(nullptr); }

    // Takes out the record that follows `previous`, or the first one for null. There must be one.
    Record& remove_after(Record* previous)
    {
        Record*& link = previous == nullptr ? head : previous->*Link;
        Record& record = *link;
        link = record.*Link;
        if (link == nullptr)
            tail = previous;
        record.*Link = nullptr;
        return record;
    }
};
