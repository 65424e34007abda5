#pragma once

// A host that has started the extension and made the server through its registered factory, as
// Godot does for a project that selects "Kelvo Physics".

#include <godot_cpp/classes/physics_server3d_extension.hpp>

#include <kelvo_host/host.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace godot;

class ServerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		kelvo_host::Options options;
		options.library_path = KELVO_EXTENSION_PATH;
		host = std::make_unique<kelvo_host::Host>(options);
		ASSERT_TRUE(host->start()) << host->load_error();
		server = (host->create_server("Kelvo Physics"));
		ASSERT_NE(server, nullptr);
		host->init_server();
		host->clear_messages();
	}

	void TearDown() override
	{
		if (!host)
		{
			return;
		}
		// Whatever a test made goes before the server does; freeing twice is silent.
		if (host->server() != nullptr)
		{
			for (auto rid = made.rbegin(); rid != made.rend(); ++rid)
			{
				server->_free_rid(*rid);
			}
		}
		host->shutdown();
		// Every test frees what it made, so the owners must leave empty.
		for (const kelvo_host::Message& message : host->messages())
		{
			EXPECT_EQ(message.description.find("were found to not have been freed"), std::string::npos)
					<< message.description;
		}
	}

	// Frees the RID when the test ends.
	RID keep(const RID& p_rid)
	{
		made.push_back(p_rid);
		return p_rid;
	}

	// One Godot physics frame at 60 Hz.
	void frame() { host->physics_frame(1.0 / 60.0); }

	RID active_space()
	{
		const RID space = keep(server->_space_create());
		server->_space_set_active(space, true);
		return space;
	}

	// The descriptions of the errors and warnings printed since the last call.
	std::vector<std::string> printed()
	{
		std::vector<std::string> out;
		for (const kelvo_host::Message& message : host->take_messages())
		{
			out.push_back(message.description + (message.message.empty() ? "" : " " + message.message));
		}
		return out;
	}

	std::unique_ptr<kelvo_host::Host> host;
	PhysicsServer3DExtension* server = nullptr;
	std::vector<RID> made;
};
