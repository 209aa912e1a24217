-- wrk script: POSTs usage reports as the widget builds them, each with a new
-- installation identifier.
local threads = {}
local counter = 1

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  math.randomseed(os.time() * 100 + id)
end

local function field(name, value, last)
  return 'Content-Disposition: form-data; name="' .. name .. '"\r\n\r\n' .. value ..
         (last and "\r\n--margin--\r\n" or "\r\n--margin\r\n")
end

request = function()
  local uuid = string.format("{%08x-%04x-4%03x-8%03x-%06x%06x}", math.random(0, 0x7fffffff),
    math.random(0, 0xffff), math.random(0, 0xfff), math.random(0, 0xfff),
    math.random(0, 0xffffff), math.random(0, 0xffffff))
  local body = "--margin\r\n" .. field("action", "/api/vormelperlane/tracking/") ..
    field("Uuid", uuid) .. field("OSType", "windows") .. field("OSVersion", "10") ..
    field("OSVersionReadable", "Windows 10 Version 22H2") .. field("LaunchCounter", "12") ..
    field("ShowCardViewCounter", "") .. field("ShowMainViewCounter", "30") ..
    field("DontAskBeforeQuit", "1") .. field("MutuelleFileOpenedCounter", "7", true)
  return wrk.format("POST", "/vormelperlane/tracking/",
    {["Content-Type"] = "multipart/form-data; boundary=margin"}, body)
end
