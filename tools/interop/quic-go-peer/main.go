// quic-go-peer speaks the quic-perf protocol (see ../README.md) over quic-go,
// in both roles, so our own stack can be checked and measured against an
// independent implementation.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"os"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const (
	datagramSize     = 1000
	datagramRounds   = 4 // first send plus three resends of the missing ones
	datagramWait     = 500 * time.Millisecond
	patternModulus   = 251
	errCodeBadUpload = 0x101
	chunkSize        = 64 * 1024
)

func usage() {
	fmt.Fprintln(os.Stderr, "usage: quic-go-peer server --listen ADDR:PORT --cert PEM --key PEM [--alpn perf]")
	fmt.Fprintln(os.Stderr, "       quic-go-peer client --connect ADDR:PORT --server-name NAME (--insecure | --ca PEM) [--alpn perf]")
	fmt.Fprintln(os.Stderr, "                           [--download BYTES] [--upload BYTES] [--streams N] [--datagrams N] [--timeout 60s]")
	os.Exit(2)
}

func fatal(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "quic-go-peer: "+format+"\n", args...)
	os.Exit(1)
}

func quicConfig(datagrams bool) *quic.Config {
	return &quic.Config{
		MaxIncomingStreams:             10000,
		MaxStreamReceiveWindow:         16 << 20,
		MaxConnectionReceiveWindow:     24 << 20,
		InitialStreamReceiveWindow:     1 << 20,
		InitialConnectionReceiveWindow: 2 << 20,
		MaxIdleTimeout:                 30 * time.Second,
		EnableDatagrams:                datagrams,
	}
}

// fillPattern writes the payload pattern for payload offsets [offset, offset+len(b)).
func fillPattern(b []byte, offset uint64) {
	v := offset % patternModulus
	for i := range b {
		b[i] = byte(v)
		v++
		if v == patternModulus {
			v = 0
		}
	}
}

// readPattern drains r to EOF, checking every byte against the pattern.
// It returns the number of bytes read and whether all of them matched.
func readPattern(r io.Reader) (uint64, bool, error) {
	buf := make([]byte, chunkSize)
	want := make([]byte, chunkSize)
	var n uint64
	ok := true
	for {
		k, err := r.Read(buf)
		if k > 0 {
			if ok {
				fillPattern(want[:k], n)
				ok = bytes.Equal(buf[:k], want[:k])
			}
			n += uint64(k)
		}
		if err == io.EOF {
			return n, ok, nil
		}
		if err != nil {
			return n, ok, err
		}
	}
}

func writePattern(w io.Writer, count uint64) error {
	buf := make([]byte, chunkSize)
	var off uint64
	for off < count {
		k := uint64(len(buf))
		if count-off < k {
			k = count - off
		}
		fillPattern(buf[:k], off)
		if _, err := w.Write(buf[:k]); err != nil {
			return err
		}
		off += k
	}
	return nil
}

// ---- server ----

func runServer(args []string) {
	fs := flag.NewFlagSet("server", flag.ExitOnError)
	listen := fs.String("listen", "", "ADDR:PORT to listen on")
	certFile := fs.String("cert", "", "certificate chain (PEM)")
	keyFile := fs.String("key", "", "private key (PEM)")
	alpn := fs.String("alpn", "perf", "ALPN protocol")
	fs.Parse(args)
	if *listen == "" || *certFile == "" || *keyFile == "" {
		usage()
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fatal("loading certificate: %v", err)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{*alpn}}
	ln, err := quic.ListenAddr(*listen, tlsConf, quicConfig(true))
	if err != nil {
		fatal("listen: %v", err)
	}
	fmt.Printf("listening: %s\n", ln.Addr().String())
	os.Stdout.Sync()
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fatal("accept: %v", err)
		}
		go serveConn(conn)
	}
}

func serveConn(conn quic.Connection) {
	if conn.ConnectionState().SupportsDatagrams {
		go func() {
			for {
				msg, err := conn.ReceiveMessage()
				if err != nil {
					return
				}
				// A full send queue drops the echo; the client resends what is missing.
				_ = conn.SendMessage(msg)
			}
		}()
	}
	for {
		str, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go serveStream(str)
	}
}

func serveStream(str quic.Stream) {
	var hdr [8]byte
	if _, err := io.ReadFull(str, hdr[:]); err != nil {
		str.CancelRead(errCodeBadUpload)
		str.CancelWrite(errCodeBadUpload)
		return
	}
	want := binary.BigEndian.Uint64(hdr[:])
	_, ok, err := readPattern(str)
	if err != nil || !ok {
		str.CancelRead(errCodeBadUpload)
		str.CancelWrite(errCodeBadUpload)
		return
	}
	if err := writePattern(str, want); err != nil {
		str.CancelWrite(errCodeBadUpload)
		return
	}
	str.Close()
}

// ---- client ----

func share(total uint64, n, i int) uint64 {
	s := total / uint64(n)
	if uint64(i) < total%uint64(n) {
		s++
	}
	return s
}

type streamResult struct {
	moved uint64
	err   error
}

// streamProgress is what a stream has done so far, for the report on timeout.
type streamProgress struct {
	id       atomic.Int64
	sent     atomic.Uint64
	received atomic.Uint64
	finished atomic.Bool
}

type countingReader struct {
	r io.Reader
	n *atomic.Uint64
}

func (c countingReader) Read(b []byte) (int, error) {
	k, err := c.r.Read(b)
	c.n.Add(uint64(k))
	return k, err
}

type countingWriter struct {
	w io.Writer
	n *atomic.Uint64
}

func (c countingWriter) Write(b []byte) (int, error) {
	k, err := c.w.Write(b)
	c.n.Add(uint64(k))
	return k, err
}

func runStream(conn quic.Connection, down, up uint64, p *streamProgress) streamResult {
	p.id.Store(-1)
	str, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return streamResult{err: fmt.Errorf("open stream: %w", err)}
	}
	p.id.Store(int64(str.StreamID()))
	var hdr [8]byte
	binary.BigEndian.PutUint64(hdr[:], down)
	writeErr := make(chan error, 1)
	go func() {
		if _, err := str.Write(hdr[:]); err != nil {
			writeErr <- err
			return
		}
		if err := writePattern(countingWriter{str, &p.sent}, up); err != nil {
			writeErr <- err
			return
		}
		writeErr <- str.Close()
	}()
	got, ok, err := readPattern(countingReader{str, &p.received})
	if werr := <-writeErr; werr != nil {
		return streamResult{err: fmt.Errorf("stream %d upload: %w", str.StreamID(), werr)}
	}
	if err != nil {
		return streamResult{err: fmt.Errorf("stream %d download: %w", str.StreamID(), err)}
	}
	if got != down {
		return streamResult{err: fmt.Errorf("stream %d: received %d bytes, wanted %d", str.StreamID(), got, down)}
	}
	if !ok {
		return streamResult{err: fmt.Errorf("stream %d: received bytes differ from the pattern", str.StreamID())}
	}
	return streamResult{moved: got + up}
}

func datagramPayload(seq uint64) []byte {
	b := make([]byte, datagramSize)
	binary.BigEndian.PutUint64(b[:8], seq)
	fillPattern(b[8:], seq)
	return b
}

// runDatagrams sends n datagrams and waits for their echoes; missing ones are
// resent after datagramWait, for datagramRounds rounds in all.
func runDatagrams(conn quic.Connection, n int) error {
	echoed := make([]bool, n)
	var mu sync.Mutex
	remaining := n
	allBack := make(chan struct{})
	recvErr := make(chan error, 1)
	go func() {
		for {
			msg, err := conn.ReceiveMessage()
			if err != nil {
				recvErr <- err
				return
			}
			if len(msg) != datagramSize {
				recvErr <- fmt.Errorf("echoed datagram of %d bytes, sent %d", len(msg), datagramSize)
				return
			}
			seq := binary.BigEndian.Uint64(msg[:8])
			if seq >= uint64(n) || !bytes.Equal(msg, datagramPayload(seq)) {
				recvErr <- fmt.Errorf("echoed datagram %d altered", seq)
				return
			}
			mu.Lock()
			if !echoed[seq] {
				echoed[seq] = true
				remaining--
				if remaining == 0 {
					close(allBack)
				}
			}
			mu.Unlock()
		}
	}()
	if n == 0 {
		return nil
	}
	for round := 0; round < datagramRounds; round++ {
		for seq := 0; seq < n; seq++ {
			mu.Lock()
			done := echoed[seq]
			mu.Unlock()
			if !done {
				if err := conn.SendMessage(datagramPayload(uint64(seq))); err != nil {
					return fmt.Errorf("send datagram %d: %w", seq, err)
				}
			}
		}
		select {
		case <-allBack:
			return nil
		case err := <-recvErr:
			return err
		case <-time.After(datagramWait):
		}
	}
	mu.Lock()
	defer mu.Unlock()
	return fmt.Errorf("%d of %d datagrams never came back", remaining, n)
}

func runClient(args []string) {
	fs := flag.NewFlagSet("client", flag.ExitOnError)
	connect := fs.String("connect", "", "ADDR:PORT of the server")
	serverName := fs.String("server-name", "", "name to verify the server certificate against")
	insecure := fs.Bool("insecure", false, "skip certificate verification")
	caFile := fs.String("ca", "", "trusted CA certificate (PEM)")
	alpn := fs.String("alpn", "perf", "ALPN protocol")
	download := fs.Uint64("download", 0, "total bytes to receive")
	upload := fs.Uint64("upload", 0, "total bytes to send")
	streams := fs.Int("streams", 1, "number of concurrent streams")
	datagrams := fs.Int("datagrams", 0, "number of datagrams to echo")
	timeout := fs.Duration("timeout", 60*time.Second, "give up on the exchange after this long")
	fs.Parse(args)
	if *connect == "" || *serverName == "" || (!*insecure && *caFile == "") || *streams < 0 || *datagrams < 0 {
		usage()
	}
	tlsConf := &tls.Config{ServerName: *serverName, NextProtos: []string{*alpn}, InsecureSkipVerify: *insecure}
	if *caFile != "" {
		pem, err := os.ReadFile(*caFile)
		if err != nil {
			fatal("reading CA: %v", err)
		}
		pool := x509.NewCertPool()
		if !pool.AppendCertsFromPEM(pem) {
			fatal("no certificate in %s", *caFile)
		}
		tlsConf.RootCAs = pool
	}

	start := time.Now()
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	conn, err := quic.DialAddrContext(ctx, *connect, tlsConf, quicConfig(*datagrams > 0))
	cancel()
	if err != nil {
		fatal("handshake: %v", err)
	}
	handshakeDone := time.Now()
	fmt.Printf("handshake: %.3f\n", float64(handshakeDone.Sub(start).Microseconds())/1000)
	if *datagrams > 0 && !conn.ConnectionState().SupportsDatagrams {
		fatal("server does not accept datagrams")
	}

	results := make([]streamResult, *streams)
	progress := make([]streamProgress, *streams)
	var mu sync.Mutex
	var wg sync.WaitGroup
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			r := runStream(conn, share(*download, *streams, i), share(*upload, *streams, i), &progress[i])
			mu.Lock()
			results[i] = r
			progress[i].finished.Store(true)
			mu.Unlock()
		}(i)
	}
	var dgErr error
	dgDone := false
	wg.Add(1)
	go func() {
		defer wg.Done()
		e := runDatagrams(conn, *datagrams)
		mu.Lock()
		dgErr, dgDone = e, true
		mu.Unlock()
	}()
	allDone := make(chan struct{})
	go func() {
		wg.Wait()
		close(allDone)
	}()
	timedOut := false
	select {
	case <-allDone:
	case <-time.After(*timeout):
		timedOut = true
	}
	seconds := time.Since(handshakeDone).Seconds()
	// Hold the lock across the close so streams it ends stay unfinished.
	mu.Lock()
	conn.CloseWithError(0, "done")

	var moved uint64
	var errs []error
	for i := range results {
		if timedOut && !progress[i].finished.Load() {
			errs = append(errs, fmt.Errorf("stream %d unfinished after %v: sent %d of %d upload bytes, received %d of %d",
				progress[i].id.Load(), *timeout, progress[i].sent.Load(), share(*upload, *streams, i),
				progress[i].received.Load(), share(*download, *streams, i)))
			continue
		}
		moved += results[i].moved
		if results[i].err != nil {
			errs = append(errs, results[i].err)
		}
	}
	if timedOut && !dgDone {
		errs = append(errs, fmt.Errorf("datagrams unfinished after %v", *timeout))
	} else if dgErr != nil {
		errs = append(errs, fmt.Errorf("datagrams: %w", dgErr))
	}
	mu.Unlock()
	for _, e := range errs {
		fmt.Fprintf(os.Stderr, "quic-go-peer: %v\n", e)
	}
	mbps := 0.0
	if seconds > 0 {
		mbps = float64(moved) * 8 / seconds / 1e6
	}
	fmt.Printf("result: bytes=%d seconds=%.6f mbps=%.3f\n", moved, seconds, mbps)
	if len(errs) > 0 {
		os.Exit(1)
	}
}

func main() {
	if len(os.Args) < 2 {
		usage()
	}
	switch os.Args[1] {
	case "server":
		runServer(os.Args[2:])
	case "client":
		runClient(os.Args[2:])
	default:
		usage()
	}
}
