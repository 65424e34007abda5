#pragma once

#include <cstdint>
#include <vector>

namespace godot {

template <typename T>
struct _DefaultComparator {
	bool operator()(const T &p_a, const T &p_b) const { return (p_a < p_b); }
};

// Sorts in place with the comparator's "less". The merge sort never reads outside the array, even
// when the comparator is not a strict weak order (the order of such a sort is then unspecified).
template <typename T, typename Comparator = _DefaultComparator<T>, bool Validate = false>
class SortArray {
public:
	Comparator compare;

	void sort_range(int64_t p_first, int64_t p_last, T *p_array) const {
		if (p_last - p_first < 2) {
			return;
		}
		std::vector<T> scratch(p_array + p_first, p_array + p_last);
		_merge_sort(scratch.data(), p_array + p_first, p_last - p_first);
	}
	void sort(T *p_array, int64_t p_len) const { sort_range(0, p_len, p_array); }

private:
	// Sorts p_src[0, n) into p_dst[0, n); both start as copies of the same elements.
	void _merge_sort(T *p_src, T *p_dst, int64_t p_n) const {
		if (p_n < 2) {
			return;
		}
		int64_t half = p_n / 2;
		_merge_sort(p_dst, p_src, half);
		_merge_sort(p_dst + half, p_src + half, p_n - half);
		int64_t i = 0, j = half, k = 0;
		while (i < half && j < p_n) {
			if (compare(p_src[j], p_src[i])) {
				p_dst[k++] = p_src[j++];
			} else {
				p_dst[k++] = p_src[i++];
			}
		}
		while (i < half) {
			p_dst[k++] = p_src[i++];
		}
		while (j < p_n) {
			p_dst[k++] = p_src[j++];
		}
	}
};

} // namespace godot
