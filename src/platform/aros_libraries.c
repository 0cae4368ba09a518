/* The libraries that AROS's start-up opens for Tikora before main: bsdsocket.library,
 * version 4 or later. A program without a TCP/IP stack has nothing to do, so when the library
 * cannot be opened the start-up ends the program (RC 20) with a line that names it, and main
 * never runs. This defines SocketBase, through which aros.cpp reaches the library.
 *
 * In C because AROS's set macros are written for C: their library record takes the base's
 * address as a void pointer, which C++ will not convert. */
#include <aros/symbolsets.h>
#include <exec/libraries.h>

ADD2LIBS((CONST_STRPTR) "bsdsocket.library", 4, struct Library*, SocketBase)
