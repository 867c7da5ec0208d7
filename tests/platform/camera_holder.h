// A child process that starts a software camera and holds it until it is killed. The child is
// forked at once; started() waits for its start's outcome.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mfvirtualcamera.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// The constructor forks a child that creates and starts the camera, sends one byte, '1' or '0',
// through a pipe, then pauses until SIGKILL or exits with 1. The parent keeps the read end for
// started(), which blocks on that byte once and caches the answer. Kill() ends and reaps the
// child; the destructor calls it too.
class CameraHolder {
  public:
    explicit CameraHolder(const wchar_t* source_id, const wchar_t* name = L"Holder") {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            IMFVirtualCamera* camera = nullptr;
            char ok =
                SUCCEEDED(MFCreateVirtualCamera(
                    MFVirtualCameraType_SoftwareCameraSource, MFVirtualCameraLifetime_Session,
                    MFVirtualCameraAccess_CurrentUser, name, source_id, nullptr, 0, &camera)) &&
                        SUCCEEDED(camera->Start(nullptr))
                    ? '1'
                    : '0';
            if (write(ready[1], &ok, 1) != 1 || ok != '1')
                _exit(1);
            for (;;)
                pause();
        }
        // With the parent's write end closed, a child that dies before writing gives started() an
        // end of file instead of an endless wait.
        close(ready[1]);
        ready_ = pid_ > 0 ? ready[0] : -1;
        if (pid_ <= 0)
            close(ready[0]);
    }
    ~CameraHolder() {
        Kill();
        if (ready_ >= 0)
            close(ready_);
    }
    CameraHolder(const CameraHolder&) = delete;
    CameraHolder& operator=(const CameraHolder&) = delete;
    bool started() {
        if (ready_ >= 0) {
            char c = 0;
            started_ = read(ready_, &c, 1) == 1 && c == '1';
            close(ready_);
            ready_ = -1;
        }
        return started_;
    }
    pid_t pid() const { return pid_; }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            // Turns a second Kill(), such as the destructor's, into a no-op, so a reused process
            // id is not signalled.
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int ready_ = -1;
    bool started_ = false;
};
