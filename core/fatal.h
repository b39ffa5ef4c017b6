#ifndef FATAL_H
#define FATAL_H

// The one way a program of the suite ends on a fatal data or database error.
//
// The caller has already printed its message on standard output. Both standard
// streams are flushed and the process ends at once with the given status, without
// unwinding: the destructors of main's locals do not run, so no table or
// environment is closed on the way out (a half-written state is not flushed).
// Status 1 reports the failure; the XML parse errors pass -1 (seen as 255). When
// standard output could not be written, that is said on standard error and the
// status is never 0.
[[noreturn]] void fatal_exit(int status = 1);

// Standard output is the programs' report. Flushes it (std::cout and the C
// stream); when anything written to it was lost (a full device, say), says so
// once on standard error: "ERROR cannot write standard output". Returns 0, or -1
// when output was lost.
int flush_stdout_checked();

// One step fatal_exit takes after flushing, before the process ends: the program
// frame gives up what is safe to give up there (the regions of database
// directories the process only reads). Null (the default) takes none.
void set_fatal_cleanup(void (*cleanup)());

// One more step fatal_exit takes, before that cleanup: the picture set that is open
// removes the partial files of its pictures (pictureset.h), so that a fatal end
// leaves the earlier pictures as they were and no partial file behind. Null (the
// default) takes none.
void set_fatal_discard(void (*discard)());

// For a fatal error that worker threads may meet at the same time: the first caller
// returns at once, prints its lines and calls fatal_exit; every later caller waits
// here until the process ends, so the error's lines are printed once and never
// interleave with another thread's report.
void fatal_once();

#endif
