#pragma once

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/templates/hash_map.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <cstdint>
#include <mutex>

// Maps the RIDs the server hands out to its objects. The map owns nothing: the server deletes
// objects in _free_rid, and an owner left with entries at shutdown only reports them. Every
// operation holds the owner's lock, as Godot's own owners do: Godot creates and frees shapes on
// loader threads while its main thread resolves RIDs.
template <typename T>
class KelvoRIDOwner
{
public:
	KelvoRIDOwner() = default;
	KelvoRIDOwner(const KelvoRIDOwner&) = delete;
	KelvoRIDOwner& operator=(const KelvoRIDOwner&) = delete;

	~KelvoRIDOwner()
	{
		if (ptrs_by_id.size() != 0)
		{
			WARN_PRINT(godot::String::num_int64(ptrs_by_id.size()) +
					" RIDs in Godot Kelvo were found to not have been freed. This is likely caused by orphaned "
					"nodes. If not, consider reporting this issue.");
		}
	}

	godot::RID make_rid(T* object)
	{
		const int64_t id = godot::UtilityFunctions::rid_allocate_id();
		{
			const std::lock_guard<std::mutex> lock(mutex);
			ptrs_by_id[id] = object;
		}
		return godot::UtilityFunctions::rid_from_int64(id);
	}

	T* get_or_null(const godot::RID& rid) const
	{
		const std::lock_guard<std::mutex> lock(mutex);
		auto iter = ptrs_by_id.find(rid.get_id());
		return iter == ptrs_by_id.end() ? nullptr : iter->value;
	}

	// True for every id this owner handed out and has not erased, also while it maps to null.
	bool owns(const godot::RID& rid) const
	{
		const std::lock_guard<std::mutex> lock(mutex);
		return ptrs_by_id.has(rid.get_id());
	}

	void replace(const godot::RID& rid, T* object)
	{
		const std::lock_guard<std::mutex> lock(mutex);
		auto iter = ptrs_by_id.find(rid.get_id());
		ERR_FAIL_COND(iter == ptrs_by_id.end());
		iter->value = object;
	}

	void erase(const godot::RID& rid)
	{
		const std::lock_guard<std::mutex> lock(mutex);
		ptrs_by_id.erase(rid.get_id());
	}

	// Looks the id up and erases it in one step, so of two threads freeing one RID only one gets
	// the object.
	T* take(const godot::RID& rid)
	{
		const std::lock_guard<std::mutex> lock(mutex);
		auto iter = ptrs_by_id.find(rid.get_id());
		if (iter == ptrs_by_id.end())
		{
			return nullptr;
		}
		T* object = iter->value;
		ptrs_by_id.erase(rid.get_id());
		return object;
	}

	uint32_t get_rid_count() const
	{
		const std::lock_guard<std::mutex> lock(mutex);
		return ptrs_by_id.size();
	}

private:
	mutable std::mutex mutex;
	godot::HashMap<int64_t, T*> ptrs_by_id;
};
