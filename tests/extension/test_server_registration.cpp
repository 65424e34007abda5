// What the extension tells Godot when it loads: its classes, its physics server and its setting,
// all at the servers level and nowhere else.

#include <kelvo_host/host.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Both tests look the setting up by this exact path, so it has to match the name the extension
// registers.
const char* const kSetting = "physics/kelvo/worker_count";

kelvo_host::Options ExtensionOptions()
{
	kelvo_host::Options options;
	options.library_path = KELVO_EXTENSION_PATH;
	return options;
}

} // namespace

TEST(ServerRegistration, OnlyTheServersLevelRegistersAnything)
{
	// Calls load() and not start(), so the test itself picks which levels run and in what order.
	kelvo_host::Host host(ExtensionOptions());
	ASSERT_TRUE(host.load()) << host.load_error();
	// Core, scene and editor, even run first and out of order, leave Godot untouched.
	for (int level : { 3, 2, 0 })
	{
		host.initialize_level(level);
		EXPECT_TRUE(host.classes().empty()) << "level " << level;
		EXPECT_TRUE(host.server_names().empty()) << "level " << level;
		EXPECT_FALSE(host.has_setting(kSetting)) << "level " << level;
	}

	// Level 1 is Godot's servers level; after this one call all that the extension registers must
	// be there.
	host.initialize_level(1);
	EXPECT_EQ(host.classes().size(), 3u);
	EXPECT_EQ(host.server_names(), std::vector<std::string>{ "Kelvo Physics" });
	EXPECT_TRUE(host.has_setting(kSetting));
	// The servers level is never taken down here, so taking down the others must leave its three
	// classes in place.
	for (int level : { 3, 2, 0 })
	{
		host.deinitialize_level(level);
		EXPECT_EQ(host.classes().size(), 3u) << "level " << level;
		EXPECT_TRUE(host.unregistered_classes().empty()) << "level " << level;
	}
	EXPECT_TRUE(host.messages().empty());
}

TEST(ServerRegistration, WorkerCountSettingIsDeclaredForTheEditor)
{
	struct Case
	{
		const char* name;
		bool stored;
		int64_t value;
	};
	const Case cases[] = {
		{ "project without the setting", false, 0 },
		{ "project that stores 8", true, 8 },
	};
	for (const Case& c : cases)
	{
		// A fresh host for each case, so the 8 stored by one project cannot show up in another.
		kelvo_host::Host host(ExtensionOptions());
		if (c.stored)
		{
			// Stored before start(), as a project's saved value would be: registering the setting
			// must then keep the 8 and not put the default 0 over it.
			host.set_setting(kSetting, c.value);
		}
		ASSERT_TRUE(host.start()) << host.load_error();
		ASSERT_TRUE(host.has_setting(kSetting)) << c.name;
		EXPECT_EQ((int64_t)host.get_setting(kSetting), c.value) << c.name;
		// The initial value stays 0 even where the project holds 8, so the default and the stored
		// value are told apart.
		EXPECT_EQ((int64_t)host.setting_initial_value(kSetting), 0) << c.name;
		EXPECT_TRUE(host.setting_restart_if_changed(kSetting)) << c.name;

		const godot::Dictionary info = host.setting_property_info(kSetting);
		EXPECT_EQ(info.size(), 4) << c.name;
		EXPECT_EQ((godot::String)info["name"], godot::String(kSetting)) << c.name;
		EXPECT_EQ((int64_t)info["type"], (int64_t)godot::Variant::INT) << c.name;
		EXPECT_EQ((int64_t)info["hint"], 1) << c.name << ": a range";
		// Minimum 0, maximum 32, step 1.
		EXPECT_EQ((godot::String)info["hint_string"], godot::String("0,32,1")) << c.name;
		host.shutdown();
	}
}
