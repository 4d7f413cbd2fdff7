-- Run by screenshots.sh through ardour7-lua: a session with one track "Lav" carrying the
-- plug-in, saved for Ardour's window to open.   ARGS: DIR NAME BUNDLE
local dir, name, bundle = arg[1], arg[2], arg[3]
AudioEngine:set_backend("None (Dummy)", "", "")
assert(create_session(dir, name, 48000), "cannot create session")

local info
for p in ARDOUR.LuaAPI.list_plugins():iter() do
  if p.type == ARDOUR.PluginType.VST3 and string.sub(p.path, 1, #bundle) == bundle then info = p end
end
assert(info, "the scan cache lists no VST3 from " .. bundle)

local track = Session:new_audio_track(2, 2, nil, 1, "Lav", ARDOUR.PresentationInfo.max_order,
                                      ARDOUR.TrackMode.Normal, true):front()
local proc = ARDOUR.LuaAPI.new_plugin(Session, info.unique_id, ARDOUR.PluginType.VST3, "")
assert(not proc:isnil(), "cannot instantiate " .. info.name)
assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "cannot insert the plug-in")
Session:save_state("", false, false, false, false, false)
print("SESSION", dir .. "/" .. name .. ".ardour")
