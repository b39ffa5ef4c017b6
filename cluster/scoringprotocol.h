#ifndef SCORINGPROTOCOL_H
#define SCORINGPROTOCOL_H

// The conversation between the work distributor and a scoring worker over one TCP
// connection. Every integer is an int32 and every value travels in the host's byte
// order, without padding, version or checksum. A "word" is a bare int32; a
// "message" is the frame {int32 id, int32 length, payload} of tcpconnection.
//
//   worker                              distributor
//   ------                              -----------
//   connects, word 5 (ready)     --->   the worker is listed only once this
//                                       word arrives (within a time-out)
//   Sending data:
//                                <---   word 7 (new data)
//   drops its stacks, word 5     --->
//                                <---   message 8, length 20, data header;
//                                       then the raw images, unframed
//   word 5                       --->
//   Running a queue, once per job:
//                                <---   message 1, length 16, job record
//   word 10, word 8, result      --->   (the same bytes as message 10 with an
//   record (8 bytes), word 5            8-byte payload)
//   and at the end:              <---   word 9 (queue finished)
//   word 5                       --->
//   Stopping:                    <---   word 4; the worker ends its loop and
//                                       closes.
//
// Data header (20 bytes):
//     n:  int32  number of slice pairs
//     h1: int32  rows of the first stack's slices
//     w1: int32  columns of the first stack's slices
//     h2: int32  rows of the second stack's slices
//     w2: int32  columns of the second stack's slices
// Raw data after it: mask 1 (h1 x w1 doubles, row-major), mask 2 (h2 x w2), slices
// 0 .. n-1 of the first stack (h1 x w1 each), slices 0 .. n-1 of the second stack
// (h2 x w2 each).
//
// The protocol has no authentication: whoever reaches the distributor's port can
// act as a worker, so that port must only be reachable from trusted hosts.
namespace scoring {

enum : int {
    msg_job = 1,
    msg_exit = 2,
    msg_stop = 4,
    msg_ready = 5,
    msg_newdata = 7,
    msg_data = 8,
    msg_queuefinished = 9,
    msg_result = 10,
};

constexpr int dataheadersize = 20;
// A job frame may carry more than its 16 bytes (the rest is skipped with a warning)
// but never more than this; a longer or shorter one is a bad frame.
constexpr int maxjobframe = 4096;

}  // namespace scoring

#endif
