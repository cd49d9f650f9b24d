// The queue of bytes written and not yet read back, per handle. Pure: no file,
// no driver call.
#include "d2xx/trace_echo.h"

#include <cstring>

void EchoQueueInit(EchoQueue *q, uint8_t *storage, size_t cap)
{
    q->ring = storage;
    q->cap = storage ? cap : 0;
    q->head = 0;
    q->count = 0;
}

void EchoQueueClear(EchoQueue *q)
{
    q->head = 0;
    q->count = 0;
}

void EchoQueuePush(EchoQueue *q, const void *bytes, size_t n)
{
    if (q->cap == 0 || n == 0)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (n >= q->cap) {
        // Only the newest cap bytes can ever be read back as an echo.
        p += n - q->cap;
        n = q->cap;
        q->head = 0;
        q->count = 0;
    } else if (q->count + n > q->cap) {
        size_t drop = q->count + n - q->cap;
        q->head = (q->head + drop) % q->cap;
        q->count -= drop;
    }
    size_t tail = (q->head + q->count) % q->cap;
    size_t first = q->cap - tail < n ? q->cap - tail : n;
    memcpy(q->ring + tail, p, first);
    memcpy(q->ring, p + first, n - first);
    q->count += n;
}

bool EchoQueueTake(EchoQueue *q, const void *bytes, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    bool same = n <= q->count;
    size_t take = n < q->count ? n : q->count;
    if (same && take > 0) {
        size_t first = q->cap - q->head < take ? q->cap - q->head : take;
        same = memcmp(q->ring + q->head, p, first) == 0 &&
               memcmp(q->ring, p + first, take - first) == 0;
    }
    if (take > 0) {
        q->head = (q->head + take) % q->cap;
        q->count -= take;
    }
    return same;
}
