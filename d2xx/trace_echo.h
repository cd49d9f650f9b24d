// The bytes written on one driver handle and not yet read back, so that the
// recorder can write a read that returns them as a hash instead of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Oldest first, in a ring of fixed capacity: when it is full the oldest bytes are
// dropped, and a read of them is then simply recorded with its data.
struct EchoQueue {
    uint8_t *ring;
    size_t cap;
    size_t head;   // position of the oldest byte
    size_t count;  // bytes held
};

void EchoQueueInit(EchoQueue *q, uint8_t *storage, size_t cap);
void EchoQueueClear(EchoQueue *q);
void EchoQueuePush(EchoQueue *q, const void *bytes, size_t n);
// True when the n bytes equal the queue's oldest n bytes. Either way the
// queue's oldest min(n, count) bytes are taken out.
bool EchoQueueTake(EchoQueue *q, const void *bytes, size_t n);
