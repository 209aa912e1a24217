-- wrk script for the soak: mostly list refreshes, then reports and logo
-- requests (a known logo and an unknown one), as a morning of counters does.
local report = dofile(os.getenv("PERLANE_BENCH_DIR") .. "/report.lua")
local n = 0
local list = wrk.format("GET", "/m/vormelperlane", {["Accept-Encoding"] = "identity"})
local logo = wrk.format("GET", "/upload/logos/bench.png")
local missing = wrk.format("GET", "/upload/logos/nothing.jpg")
local post = request

request = function()
  n = n + 1
  local slot = n % 10
  if slot < 5 then return list end
  if slot < 8 then return post() end
  if slot == 8 then return logo end
  return missing
end
