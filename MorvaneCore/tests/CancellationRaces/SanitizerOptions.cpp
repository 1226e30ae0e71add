// Every report of either program ends it, so that the suite that made it fails; with the leak
// check at the exit of the AddressSanitizer's program, a frame whose coroutine never ended shows
// too. Each program reads only its own sanitizer's options.

extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1";
}

// Neither is ours; both are a free after the last owner let go, whose ordering the sanitizer
// cannot see. Asio counts the owners of a type-erased executor down with a release decrement and
// an acquire fence before the delete (`detail::ref_count_down`), and ThreadSanitizer under g++ 12
// does not model fences (the compiler's -Wtsan says so). An exception travelling from the work to
// its caller is counted by libstdc++'s `exception_ptr`, whose atomic count is in the library's
// uninstrumented code, so its free on one thread reads as a race with the caller's read of it.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::detail::ref_count_down\n"
           "race:std::__exception_ptr::exception_ptr::_M_release\n";
}

extern "C" const char* __asan_default_options() {
    return "detect_leaks=1:abort_on_error=1";
}
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
