/*
 * Sends allocations to the engine's allocator once the interface is loaded and to the C library
 * before that. The choice is made anew on each call, so a block has to be released in the same
 * phase in which it was obtained.
 */
#include <godot_cpp/classes/wrapped.hpp>
#include <godot_cpp/core/interface.hpp>
#include <godot_cpp/core/memory.hpp>

#include <cstdlib>

void *operator new(size_t p_size, const char *p_description) {
	(void)p_description;
	return godot::Memory::alloc_static(p_size);
}

// The language calls this form by itself only when a constructor throws inside the matching new
// expression.
void operator delete(void *p_mem, const char *p_description) {
	(void)p_description;
	godot::Memory::free_static(p_mem);
}

namespace godot {

void *Memory::alloc_static(size_t p_bytes) {
	void *mem = internal::gdextension_interface_mem_alloc ? internal::gdextension_interface_mem_alloc(p_bytes) : std::malloc(p_bytes);
	// Callers need no null check, since a failed allocation ends the process here.
	if (mem == nullptr) {
		std::abort();
	}
	return mem;
}

void *Memory::realloc_static(void *p_memory, size_t p_bytes) {
	return internal::gdextension_interface_mem_realloc ? internal::gdextension_interface_mem_realloc(p_memory, p_bytes) : std::realloc(p_memory, p_bytes);
}

void Memory::free_static(void *p_ptr) {
	if (internal::gdextension_interface_mem_free) {
		internal::gdextension_interface_mem_free(p_ptr);
	} else {
		std::free(p_ptr);
	}
}

} // namespace godot
