// SPDX-License-Identifier: GPL-3.0-or-later
// The seccomp layer: an allow-list of the system calls a decoder makes,
// with argument rules for the calls that do many things (open, clone,
// mmap, ioctl, fcntl, prctl), and, for kernels whose Landlock cannot keep
// signals to the tool, a filter on their targets. Built in the parent;
// the child only loads them.

#ifndef ONDREL_REVERSAL_SANDBOX_SYSCALL_FILTER_H_
#define ONDREL_REVERSAL_SANDBOX_SYSCALL_FILTER_H_

#include <linux/filter.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ondrel {

// 0 where this kernel filters system calls for this architecture, or an
// errno value: ENOTSUP for an architecture the signal filter is not
// written for.
int seccomp_error();

// 0 where seccomp user notification can answer with a descriptor (Linux
// 5.14), so that we can open files for the tool (broker.h); or an errno
// value (ENOSYS for an older kernel).
int user_notification_error();

// What one run's filter allows beyond the list.
struct FilterPlan {
  bool serves_opens;    // opens that write, and every refused call, are sent to us
  bool serves_reads;    // opens for reading are sent to us too
  bool reads_terminal;  // it may set the modes of the terminal on its standard input
  int report_fd;        // it may sendmsg() here before exec
};

// The filter as a BPF program: every call not listed refused with ENOSYS
// (sent to us first where opens are served); calls of another
// architecture's table end the process. Empty with `error` set (an errno
// value) where libseccomp cannot build it.
std::vector<sock_filter> make_filter(const FilterPlan& plan, int& error);

// A filter that lets the process signal only itself: the process id it
// must name goes into instruction `pid_slot`, which the child fills in.
std::vector<sock_filter> make_signal_filter(size_t& pid_slot);

// For the child: loads `program` for good; with `listener`, asks for the
// descriptor on which its notifications arrive and stores it there. 0, or
// an errno value. System calls only.
int load_filter(const std::vector<sock_filter>& program, int* listener = nullptr);

// The name of system call `number` of this architecture, or its number as
// text where it has no name here.
std::string system_call_name(int number);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_SYSCALL_FILTER_H_
