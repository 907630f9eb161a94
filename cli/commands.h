// The subcommands of the program: each takes its own argv[0] as its name.
#ifndef SORVANE_CLI_COMMANDS_H
#define SORVANE_CLI_COMMANDS_H

int test_main(int argc, char **argv);
int psnr_main(int argc, char **argv);
int psnr_video_main(int argc, char **argv);
int ssim_video_main(int argc, char **argv);
int encode_main(int argc, char **argv);
int decode_main(int argc, char **argv);
int interleave_main(int argc, char **argv);
int deinterleave_main(int argc, char **argv);
int gray_main(int argc, char **argv);
int rtp_send_main(int argc, char **argv);
int rtp_recv_main(int argc, char **argv);

#endif
