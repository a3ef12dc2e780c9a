// A tunnel relay built on grpc-go with its keep-alive enforcement, for the interop test of
// tarn's gRPC keep-alive policy. It registers every session and then stays idle: it answers
// keep-alive frames only with -answer-pings, and sends nothing else.
package main

import (
	"flag"
	"fmt"
	"net"
	"os"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/encoding"
	"google.golang.org/grpc/keepalive"
)

// rawCodec passes frames as the bytes they are: the test needs no generated code.
type rawCodec struct{}

func (rawCodec) Marshal(v interface{}) ([]byte, error) { return *(v.(*[]byte)), nil }
func (rawCodec) Unmarshal(data []byte, v interface{}) error {
	*(v.(*[]byte)) = append([]byte(nil), data...)
	return nil
}
func (rawCodec) Name() string { return "proto" }

var answerPings = flag.Bool("answer-pings", false, "answer each keep-alive frame with a pong")

// ServerFrame{registered: {session_id: "s1"}} and ServerFrame{pong: {}}.
var registered = []byte{0x0a, 0x04, 0x0a, 0x02, 's', '1'}
var pong = []byte{0x1a, 0x00}

func connect(_ interface{}, stream grpc.ServerStream) error {
	var in []byte
	if err := stream.RecvMsg(&in); err != nil {
		return err
	}
	if err := stream.SendMsg(&registered); err != nil {
		return err
	}
	for {
		if err := stream.RecvMsg(&in); err != nil {
			return err
		}
		// ClientFrame field 3 is the keep-alive ping.
		if *answerPings && len(in) > 0 && in[0] == 0x1a {
			if err := stream.SendMsg(&pong); err != nil {
				return err
			}
		}
	}
}

func main() {
	minTime := flag.Duration("min-ping-interval", 5*time.Minute,
		"the enforcement policy's MinTime (grpc-go's default: 5m)")
	flag.Parse()
	encoding.RegisterCodec(rawCodec{})
	lis, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	// The enforcement as grpc-go sets it: two strikes, strikes reset by the server's writes.
	// A fixed flow-control window turns off grpc-go's BDP probes, PINGs of the server's own
	// that would otherwise follow each keep-alive frame and keep the link from looking idle.
	srv := grpc.NewServer(
		grpc.KeepaliveEnforcementPolicy(keepalive.EnforcementPolicy{MinTime: *minTime}),
		grpc.InitialWindowSize(1<<20), grpc.InitialConnWindowSize(1<<20))
	srv.RegisterService(&grpc.ServiceDesc{
		ServiceName: "tarn.tunnel.v1.TunnelRelay",
		HandlerType: (*interface{})(nil),
		Streams: []grpc.StreamDesc{{
			StreamName: "Connect", Handler: connect, ServerStreams: true, ClientStreams: true,
		}},
	}, struct{}{})
	fmt.Printf("listening on %d\n", lis.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	if err := srv.Serve(lis); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
