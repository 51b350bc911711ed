// Linked into the test binaries whose waits hand strand or transfer executors across threads.
// Asio's shared executor handles count references down with a release decrement followed by an
// acquire fence; ThreadSanitizer does not model std::atomic_thread_fence and reports the final
// delete as a race with the other decrements.
// The pattern is correct, so that one report is suppressed; every other race still fails.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::shared_target_executor\n";
}
