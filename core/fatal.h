#ifndef FATAL_H
#define FATAL_H

// The one way a program of the suite ends on a fatal data or database error.
//
// The caller has already printed its message on standard output. Both standard
// streams are flushed and the process ends at once with the given status, without
// unwinding: the destructors of main's locals do not run, so no table or
// environment is closed on the way out (a half-written state is not flushed).
// Status 1 reports the failure; the XML parse errors pass -1 (seen as 255).
[[noreturn]] void fatal_exit(int status = 1);

#endif
