// jemalloc reads this when it starts; the C library's allocator and the
// sanitizers' ignore it.
//
// A burst of requests leaves the pages its buffers used behind: jemalloc
// keeps freed pages for 10 s by default and gives them back only while
// something allocates. A server left holding many idle kept-alive
// connections after a burst would keep about as much again as the
// connections themselves. The background thread gives freed pages back
// within about a second, with no allocation needed to drive it; a busy
// server reuses its pages long before that, so the hot path is not touched.
extern "C" {
const char* malloc_conf = "background_thread:true,max_background_threads:1,dirty_decay_ms:1000";
}
