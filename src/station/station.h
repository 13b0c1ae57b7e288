// callforge-station: the calling job without a window. It does what the window's buttons do,
// in the order an operator presses them: connect ("联机"), upload the prompt ("上传语音"), load
// the list ("上传号码", with the resume question answered by --resume or --new) and start
// ("启动外呼"); a signal stops the job as "停止外呼" does.
#pragma once

namespace callforge {

// The whole program; returns the exit status (StationExit).
int RunStation(int argc, char** argv);

}  // namespace callforge
