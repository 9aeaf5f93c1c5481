import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { Runtime, takeToken } from './lib/runtime';

const runtime = new Runtime(takeToken(window.location, window.sessionStorage, window.history));

const app = mount(App, { target: document.getElementById('app')!, props: { runtime } });

export default app;
